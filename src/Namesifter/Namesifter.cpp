#include "Namesifter/Namesifter.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Com.h"

namespace Quillbeacon {

namespace {

bool IsCommand(std::wstring_view word, std::wstring_view command) {
  return word.size() == command.size() && StartsWithNoCase(word, command, command.size());
}

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Everything up to the end of input; false as soon as it holds more than kMaxNamesifterInput
// bytes. The bytes are decoded once at the end, so a read that splits a UTF-16 unit loses
// nothing.
bool ReadAll(int fd, std::string& bytes) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      return true;
    if (bytes.size() > kMaxNamesifterInput)
      return false;
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      return false;
  }
  return true;
}

}  // namespace

std::wstring AnswerCommand(std::wstring_view command, const std::wstring& input,
                           const ContactSourceFactory& create) {
  std::wostringstream output;
  try {
    // Inside the catch-all: a thread whose COM cannot be set up still gets an answer.
    Win32::CoInit com(Platform::COINIT_APARTMENTTHREADED);
    if (IsCommand(command, L"load"))
      LoadContacts(input, output, create);
    else if (IsCommand(command, L"list"))
      output << ListContactSources(create);
    else if (IsCommand(command, L"initialize"))
      InitializeContactSource(input, create);
  } catch (...) {
    // A command may have written part of its answer before it failed.
    output.str(std::wstring());
    output << kNamesifterErrorAnswer;
  }
  std::wstring answer = output.str();
  return answer.empty() ? std::wstring(L"[]") : answer;
}

int RunNamesifter(const std::vector<std::wstring>& arguments, int input_fd, int output_fd,
                  const ContactSourceFactory& create) {
  if (arguments.size() != 1 || !IsOpen(input_fd) || !IsOpen(output_fd))
    return -1;
  std::string input_bytes;
  std::wstring answer;
  if (ReadAll(input_fd, input_bytes)) {
    answer = AnswerCommand(arguments[0], FromUtf16LeLenient(input_bytes), create);
  } else {
    QB_LOG(1) << L"The input is refused: it is larger than " << kMaxNamesifterInput << L" bytes.";
    answer = kNamesifterErrorAnswer;
  }
  std::string bytes;
  try {
    bytes = ToUtf16Le(answer);
  } catch (const Exception&) {
    bytes = ToUtf16Le(kNamesifterErrorAnswer);  // a source handed over text that is not Unicode
  }
  if (!WriteAll(output_fd, bytes))
    return -1;
  return static_cast<int>(bytes.size());
}

}  // namespace Quillbeacon

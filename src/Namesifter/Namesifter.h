#pragma once
// The contact importer: one command per run, named by the only argument, with UTF-16LE text on
// standard input and output (no byte-order mark, no terminator).
//
//   load        input: a JSON object naming the sources to read    answer: the contacts
//   list        input: ignored                                     answer: the installed sources
//   initialize  input: one source name                             answer: "[]"
//   other words input: ignored                                     answer: "[]"
//
// Every failure inside a command answers exactly {"error":"true"}; the caller tells failure
// from nothing else.
//
// The exit code is the number of bytes of the answer (4 for "[]", 32 for the error text),
// of which Linux keeps the low 8 bits; -1 (255 to the parent) when there is not exactly one
// argument or a standard stream is not open, and then nothing is read or written, and also
// when the answer could not be written whole.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Namesifter/ContactSources.h"

namespace Quillbeacon {

inline constexpr std::wstring_view kNamesifterErrorAnswer = L"{\"error\":\"true\"}";
// The most input read, in bytes: a command with more is answered with the error text without
// reading the rest. The inputs the main program sends are a few hundred bytes.
inline constexpr std::size_t kMaxNamesifterInput = 1u << 20;

// The answer to one command word (matched without regard to ASCII case) and its input.
std::wstring AnswerCommand(std::wstring_view command, const std::wstring& input,
                           const ContactSourceFactory& create = CreateContactSources);

// The whole program: `arguments` are those after the program's name; the input is read from
// `input_fd` to its end before the command is looked at, the answer written to `output_fd`.
int RunNamesifter(const std::vector<std::wstring>& arguments, int input_fd, int output_fd,
                  const ContactSourceFactory& create = CreateContactSources);

}  // namespace Quillbeacon

// The contact importer's commands (Namesifter.cpp): what each answers and which sources it
// opens.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Com.h"
#include "Namesifter/Namesifter.h"

namespace Quillbeacon {
namespace {

// The fixed answer that every failing command gives. It is held as a wstring so that the cases can
// compare against it and build strings from it.
const std::wstring kError(kNamesifterErrorAnswer);

// A source with scripted answers that counts how it was used.
class FakeSource : public BasicNamesifter {
 public:
  // The fields after the methods script each answer, and the two counters record how often a
  // command opened this source. Tests can read them after the call because the fixture shares each
  // fake with every registry it builds.
  explicit FakeSource(std::wstring name) : name_(std::move(name)) {}

  std::wstring GetName() const override { return name_; }
  // A throwing probe lets a test show that one failing IsInstalled turns the whole "list" answer
  // into kError.
  bool IsInstalled() override {
    if (installed_throws)
      throw std::runtime_error("registry key missing");
    return installed;
  }
  bool Initialize(const ContactSettings& settings) override {
    ++initializations;
    // The commands are expected to pass empty settings, even when the input carries a value such
    // as {"x":1} for the source.
    EXPECT_TRUE(settings.empty());
    return initializes;
  }
  void Load(const ContactSettings& settings, const std::wstring& query,
            ContactList& contacts) override {
    ++loads;
    EXPECT_TRUE(settings.empty());
    EXPECT_TRUE(query.empty());
    // Every row is added before the optional throw. A failing source has therefore already
    // delivered contacts, which the command must still discard.
    for (const auto& [email, name, type] : rows)
      contacts.AddContact(email, name, type);
    if (load_throws)
      throw Exception(L"MAPILogonEx");
  }

  bool installed = true;
  bool installed_throws = false;
  bool initializes = true;
  bool load_throws = false;
  std::vector<std::tuple<std::wstring, std::wstring, std::wstring>> rows;
  int initializations = 0;
  int loads = 0;

 private:
  std::wstring name_;
};

// Counters build up across calls to Answer within one test, because each registry holds the same
// three fakes.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    // Only Ann's SMTP row can reach an answer, since ContactList drops the EX row. Bob has an
    // empty name, so his entry has no "name" field.
    outlook_->rows = {{L"ann@example.com", L"Ann", L"SMTP"}, {L"/o=x/cn=ex", L"Ex", L"EX"}};
    // With installed false, WindowsAddressBook is absent from "list". With initializes false,
    // "initialize" fails for it.
    address_book_->installed = false;
    address_book_->initializes = false;
    contacts_->rows = {{L"bob@example.com", L"", L"SMTP"}};
  }

  // A fresh registry over the same sources, as every command builds its own.
  ContactSourceFactory Factory() {
    return [this] {
      ContactSources sources;
      // Inserted out of order: the registry orders by name.
      AddContactSource(sources, contacts_);
      AddContactSource(sources, address_book_);
      AddContactSource(sources, outlook_);
      return sources;
    };
  }

  // Each call gets a new factory, just as the program builds a registry per command.
  std::wstring Answer(std::wstring_view command, const std::wstring& input) {
    return AnswerCommand(command, input, Factory());
  }

  std::shared_ptr<FakeSource> outlook_ = std::make_shared<FakeSource>(L"Outlook");
  std::shared_ptr<FakeSource> address_book_ = std::make_shared<FakeSource>(L"WindowsAddressBook");
  std::shared_ptr<FakeSource> contacts_ = std::make_shared<FakeSource>(L"WindowsContacts");
};

struct CommandCase {
  const wchar_t* command;
  const wchar_t* input;
  std::wstring expected;
};

// Command names match regardless of case ("LIST", "lIsT"), but "lists" does not. An unknown or
// empty command answers "[]", and "list" ignores its input. A source is loaded only when its value
// is a non-empty object: {}, true and [1] load nothing. Input that is not a JSON object gives
// kError. Initialize needs the exact name, with no case change, space or CRLF.
TEST_F(CommandsTest, AnswersEachCommand) {
  const std::wstring listed =
      LR"([{"name":"Outlook","installed":true},{"name":"WindowsContacts","installed":true}])";
  const std::wstring ann = LR"({"email":"ann@example.com","name":"Ann"})";
  const std::wstring bob = LR"({"email":"bob@example.com"})";
  const CommandCase cases[] = {
      {L"list", L"", listed},
      {L"LIST", L"whatever was sent", listed},
      {L"lIsT", L"", listed},
      {L"lists", L"", L"[]"},
      {L"", L"", L"[]"},
      {L"frobnicate", L"Outlook", L"[]"},
      {L"load", L"", L"[]"},
      {L"Load", LR"({"Outlook":{"enabled":true}})", L"[" + ann + L"]"},
      {L"load", LR"({"Outlook":{}})", L"[]"},
      {L"load", LR"({"Outlook":true})", L"[]"},
      {L"load", LR"({"Outlook":[1]})", L"[]"},
      {L"load", LR"({"Elsewhere":{"x":1}})", L"[]"},
      // Registry order, not the order of the input; installed or not does not matter.
      {L"load", LR"({"WindowsContacts":{"x":1},"Outlook":{"x":1}})",
       L"[" + ann + L"," + bob + L"]"},
      {L"load", L"[1,2]", kError},
      {L"load", L"Outlook", kError},
      {L"initialize", L"Outlook", L"[]"},
      {L"INITIALIZE", L"WindowsContacts", L"[]"},
      {L"initialize", L"outlook", kError},
      {L"initialize", L"Outlook ", kError},
      {L"initialize", L"Outlook\r\n", kError},
      {L"initialize", L"", kError},
      {L"initialize", L"WindowsAddressBook", kError},  // Initialize answers false
  };
  // The message names the command and input, so a failing row can be found in the table.
  for (const CommandCase& c : cases)
    EXPECT_EQ(Answer(c.command, c.input), c.expected) << c.command << " " << c.input;
}

TEST_F(CommandsTest, LoadOpensOnlyTheSourcesItIsAskedFor) {
  EXPECT_EQ(Answer(L"load", L""), L"[]");
  // Neither {} nor false opens a source, so all three load counters stay at zero.
  EXPECT_EQ(Answer(L"load", LR"({"Outlook":{},"WindowsContacts":false})"), L"[]");
  EXPECT_EQ(outlook_->loads + address_book_->loads + contacts_->loads, 0);

  // WindowsAddressBook is loaded although it reports itself not installed: load does not check
  // IsInstalled.
  Answer(L"load", LR"({"WindowsAddressBook":{"x":1}})");
  EXPECT_EQ(address_book_->loads, 1);
  EXPECT_EQ(outlook_->loads + contacts_->loads, 0);
}

TEST_F(CommandsTest, InitializeTriesOnlyTheNamedSource) {
  EXPECT_EQ(Answer(L"initialize", L"WindowsContacts"), L"[]");
  EXPECT_EQ(contacts_->initializations, 1);
  EXPECT_EQ(outlook_->initializations + address_book_->initializations, 0);
}

TEST_F(CommandsTest, OneFailingSourceFailsTheWholeCommand) {
  // Outlook delivers first, then the later source fails: nothing of Outlook's is answered.
  contacts_->load_throws = true;
  // Outlook comes first in registry order and did load, yet its contact is not in the answer.
  EXPECT_EQ(Answer(L"load", LR"({"Outlook":{"x":1},"WindowsContacts":{"x":1}})"), kError);
  EXPECT_EQ(outlook_->loads, 1);

  // "list" asks every source's IsInstalled, so one throwing probe fails the whole answer.
  address_book_->installed_throws = true;
  EXPECT_EQ(Answer(L"list", L""), kError);
}

TEST_F(CommandsTest, AThreadWhoseComCannotBeSetUpStillGetsTheErrorAnswer) {
  // COM is already set up on this thread in the multithreaded model, so the command cannot set it
  // up its own way. It must still answer kError rather than throw.
  Win32::CoInit other_model(Platform::COINIT_MULTITHREADED);
  EXPECT_EQ(Answer(L"list", L""), kError);
}

// CreateContactSources reads the version from QUILLBEACON_WINDOWS_VERSION. Outlook is always
// present. WindowsAddressBook appears only for 5.1, whether written "5.1.2600" or "5.1" but not
// 5.0 or 5.2. WindowsContacts appears from 6.0 on. Each registry key must equal its source's
// GetName.
TEST(ContactSourcesTest, TheSystemVersionDecidesWhichSourcesThereAre) {
  struct Case {
    const char* version;
    std::vector<std::wstring> names;  // in the registry's order
  };
  const Case cases[] = {
      {"5.0.2195", {L"Outlook"}},
      {"5.1.2600", {L"Outlook", L"WindowsAddressBook"}},
      {"5.1", {L"Outlook", L"WindowsAddressBook"}},  // as the README writes it
      {"5.2.3790", {L"Outlook"}},
      {"6.0.6002", {L"Outlook", L"WindowsContacts"}},
      {"6.1.7601", {L"Outlook", L"WindowsContacts"}},
      {"10.0.19045", {L"Outlook", L"WindowsContacts"}},
  };
  Testing::TempEnvironment environment;
  for (const Case& c : cases) {
    environment.Set("QUILLBEACON_WINDOWS_VERSION", c.version);
    std::vector<std::wstring> names;
    for (const auto& [name, source] : CreateContactSources()) {
      EXPECT_EQ(source->GetName(), name);
      names.push_back(name);
    }
    EXPECT_EQ(names, c.names) << c.version;
  }
}

// The program's input and output as pipes in this process.
class PipeTest : public CommandsTest {
 protected:
  struct Run {
    int exit_code;
    std::string output;
  };

  // When no factory is given, the fixture's own Factory is used.
  Run RunWith(const std::vector<std::wstring>& arguments, const std::string& input,
              ContactSourceFactory factory = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    // Small inputs fit the pipe, so the whole input can be written before the run.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    Run run{RunNamesifter(arguments, in[0], out[1], factory ? factory : Factory()), {}};
    ::close(in[0]);
    ::close(out[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
      run.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    return run;
  }
};

// U+00F6 is one UTF-16 unit and U+1F600 is two, so Utf16Length is one more than the wstring's
// size. The exit code is twice the unit count. The answer "[]" gives 4, and the error answer gives
// 32.
TEST_F(PipeTest, SpeaksUtf16LeAndExitsWithTheByteCount) {
  // A name beyond the basic plane takes two UTF-16 units, and the exit code counts units.
  const std::wstring name = L"J\x00f6rg \x1F600";
  outlook_->rows = {{L"j@example.com", name, L"SMTP"}};
  const Run run = RunWith({L"load"}, ToUtf16Le(LR"({"Outlook":{"on":1}})"));
  const std::wstring expected = LR"([{"email":"j@example.com","name":")" + name + L"\"}]";
  EXPECT_EQ(run.output, ToUtf16Le(expected));
  EXPECT_EQ(run.exit_code, static_cast<int>(2 * Utf16Length(expected)));
  EXPECT_EQ(Utf16Length(expected), expected.size() + 1);

  EXPECT_EQ(RunWith({L"nothing"}, "").exit_code, 4);
  EXPECT_EQ(RunWith({L"initialize"}, ToUtf16Le(L"nowhere")).exit_code, 32);
}

TEST_F(PipeTest, ReadsAnInputLongerThanOneBufferWhole) {
  // A source name of more than one 1024-byte read, with a surrogate pair split across the
  // reads: the lookup is exact, so a lost or mangled unit fails it.
  const std::wstring name = std::wstring(511, L'x') + L"\x1F4F7" + std::wstring(600, L'y');
  const auto long_named = std::make_shared<FakeSource>(name);
  const auto factory = [&] {
    ContactSources sources;
    AddContactSource(sources, long_named);
    return sources;
  };
  const Run run = RunWith({L"initialize"}, ToUtf16Le(name), factory);
  EXPECT_EQ(run.output, ToUtf16Le(L"[]"));
  EXPECT_EQ(long_named->initializations, 1);
}

TEST_F(PipeTest, WrongArgumentsOrAClosedStreamReadAndWriteNothing) {
  // Exactly one command argument is required. With none or two, the run returns -1 before reading
  // the input, and writes nothing.
  for (const auto& arguments : std::vector<std::vector<std::wstring>>{{}, {L"list", L"load"}}) {
    const Run run = RunWith(arguments, ToUtf16Le(L"unread"));
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.output, "");
  }

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int closed[2];
  ASSERT_EQ(::pipe(closed), 0);
  ::close(closed[0]);
  ::close(closed[1]);
  // closed[0] is a descriptor that has already been closed. The run returns -1, and read then
  // reports end of file with no byte written.
  EXPECT_EQ(RunNamesifter({L"list"}, closed[0], out[1], Factory()), -1);
  ::close(out[1]);
  char byte;
  EXPECT_EQ(::read(out[0], &byte, 1), 0);
  ::close(out[0]);
}

}  // namespace
}  // namespace Quillbeacon

#pragma once
// The contact sources of this machine and the three commands that use them. Every command
// builds its own registry and drops it (closing every source) before it answers.

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "Namesifter/BasicNamesifter.h"

namespace Quillbeacon {

// Sources by name, visited in name order.
using ContactSources = std::map<std::wstring, std::shared_ptr<BasicNamesifter>>;
using ContactSourceFactory = std::function<ContactSources()>;

// Inserts the source under the name it gives itself.
void AddContactSource(ContactSources& sources, std::shared_ptr<BasicNamesifter> source);

// The sources of this system's version: "WindowsAddressBook" on exactly 5.1,
// "WindowsContacts" on 6.0 and later, and "Outlook" on every one.
ContactSources CreateContactSources();

// "list": [{"name":<source>,"installed":true},...] for the installed sources, in order.
std::wstring ListContactSources(const ContactSourceFactory& create = CreateContactSources);

// "initialize": the whole input is a source name (exact). Raises Exception "Could not find
// contact source" or "Could not configure contact source".
void InitializeContactSource(const std::wstring& input,
                             const ContactSourceFactory& create = CreateContactSources);

// "load": the input is a JSON object whose members name the sources to read; a source is read
// when its member is an object with at least one member. Writes the contacts as a JSON array,
// "[]" for an empty input. Any source that fails fails the whole command, before anything is
// written.
void LoadContacts(const std::wstring& input, std::wostream& output,
                  const ContactSourceFactory& create = CreateContactSources);

}  // namespace Quillbeacon

// The contacts source on one contact with many addresses: a load reads the contact's name and
// its first three addresses, seven property reads. Each read walks to its value in the contact
// as read; none copies the contact, so the time of a load follows the size of the file (parsed
// once) and not that times the reads. Compare 1,000 with 15,000 addresses (about the most a
// contact file of 1 MiB holds).

#include <benchmark/benchmark.h>

#include <string>

#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibWin32/Com.h"
#include "Namesifter/WindowsContactsNamesifter.h"

namespace Quillbeacon {
namespace {

void BM_LoadAContactOfManyAddresses(benchmark::State& state) {
  Testing::TempEnvironment environment;
  const auto count = static_cast<int>(state.range(0));
  std::string addresses;
  for (int i = 1; i <= count; ++i) {
    addresses += (i > 1 ? "," : "") + std::string(R"({"Type":"SMTP","Address":"a)") +
                 std::to_string(i) + "@example.com\"}";
  }
  std::filesystem::create_directories(environment.home() / "Contacts");
  Testing::WriteFile(environment.home() / "Contacts" / "viele.contact",
                     R"({"NameCollection":{"Name":{"FormattedName":"Viele Adressen"}},)"
                     R"("EmailAddressCollection":{"EmailAddress":[)" +
                         addresses + "]}}");
  Win32::CoInit com(Platform::COINIT_APARTMENTTHREADED);
  for (auto _ : state) {
    json::Array contacts;
    ContactList list(contacts);
    WindowsContactsNamesifter().Load({}, L"", list);
    if (contacts.Size() != 3)
      state.SkipWithError("the contact was not read");
  }
}
BENCHMARK(BM_LoadAContactOfManyAddresses)->Arg(1000)->Arg(15000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Quillbeacon

BENCHMARK_MAIN();

// Namesifter list|load|initialize: the contact importer the main program runs once per request,
// with pipes on its standard streams. It opens no log and keeps nothing between runs.

#include <signal.h>

#include <string>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Namesifter/Namesifter.h"

int main(int argc, char** argv) {
  // A caller that stops reading must not kill us mid-write: the write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.push_back(Quillbeacon::FromUtf8Lenient(argv[i]));
  return Quillbeacon::RunNamesifter(arguments, 0, 1);
}

// Stands in for chromium on the DevTools pipe, misbehaving as QB_FAKE_BROWSER says:
//   garbage  answers every command, each answer preceded by malformed or ill-typed messages
//   flood    answers with one endless message (no end byte)
//   long     answers every command, the first after a message nested 20,000 levels deep and
//            one of 65 MiB
//   silent   reads commands and never answers
//   navigate answers every command; before its answer to Target.getTargets it pauses two
//            navigations of one frame, the second superseding the first; it writes every
//            Fetch command it gets, a line each, to the file QB_FAKE_LOG names
//   windows  answers every command as a browser on a display: its first window ("keeper")
//            opens a window for each window.open, named "window-N"; the first comes late, just
//            before the second. It writes every command naming a target, a line each, to the
//            file QB_FAKE_LOG names
//   close    answers every command; after Browser.close it ends its pipe, takes a second to
//            clean up, writes "ended" to the file QB_FAKE_LOG names and exits
//   stubborn answers every command; after Browser.close it ends its pipe and never exits
// Every mode but "silent" and "flood" answers Browser.close, ends its pipe and exits, as a
// browser does.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void Write(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t wrote = ::write(4, data, left);
    if (wrote <= 0)
      ::_exit(0);
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

}  // namespace

int main() {
  const char* mode_variable = std::getenv("QB_FAKE_BROWSER");
  const std::string mode = mode_variable != nullptr ? mode_variable : "";
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(3, chunk, sizeof chunk);
    if (got <= 0)
      return 0;
    buffer.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end = buffer.find('\0'); end != std::string::npos; end = buffer.find('\0')) {
      const std::string command = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      const std::size_t id_at = command.find("\"id\":");
      const std::string id =
          command.substr(id_at + 5, command.find_first_of(",}", id_at) - id_at - 5);
      if (mode == "silent")
        continue;
      // Like a browser, it ends when asked to; how depends on the mode.
      if (command.find("\"method\":\"Browser.close\"") != std::string::npos && mode != "flood") {
        Write("{\"id\":" + id + ",\"result\":{}}" + '\0');
        ::close(3);
        ::close(4);
        if (mode == "stubborn") {
          for (;;)
            ::pause();
        }
        if (mode == "close") {
          ::sleep(1);
          std::ofstream(std::getenv("QB_FAKE_LOG")) << "ended";
        }
        return 0;
      }
      if (mode == "close" || mode == "stubborn") {
        Write("{\"id\":" + id + ",\"result\":{}}" + '\0');
        continue;
      }
      if (mode == "flood") {
        const std::string block(1 << 20, 'x');
        for (;;)
          Write(block);
      }
      if (mode == "navigate") {
        if (command.find("\"method\":\"Fetch.") != std::string::npos)
          std::ofstream(std::getenv("QB_FAKE_LOG"), std::ios::app) << command << '\n';
        if (command.find("\"method\":\"Target.getTargets\"") != std::string::npos) {
          for (const char* which : {"a", "b"}) {
            Write(std::string("{\"method\":\"Fetch.requestPaused\",\"params\":{\"requestId\":\"") +
                  which + "\",\"request\":{\"url\":\"http://client/" + which +
                  "\",\"method\":\"GET\",\"headers\":{}},\"frameId\":\"F\","
                  "\"resourceType\":\"Document\"}}" +
                  '\0');
          }
        }
        Write("{\"id\":" + id + ",\"result\":{}}" + '\0');
        continue;
      }
      if (mode == "windows") {
        static int opened = 0;
        if (command.find("\"targetId\"") != std::string::npos)
          std::ofstream(std::getenv("QB_FAKE_LOG"), std::ios::app) << command << '\n';
        const auto attach = [](const std::string& target, const std::string& opener) {
          Write(
              "{\"method\":\"Target.attachedToTarget\",\"params\":{\"targetInfo\":"
              "{\"type\":\"page\",\"targetId\":\"" +
              target + "\",\"openerId\":\"" + opener + "\"},\"sessionId\":\"session-" + target +
              "\"}}" + '\0');
        };
        if (command.find("\"method\":\"Target.getTargets\"") != std::string::npos) {
          attach("keeper", "");
          Write("{\"id\":" + id +
                ",\"result\":{\"targetInfos\":[{\"type\":\"page\",\"targetId\":\"keeper\"}]}}" +
                '\0');
          continue;
        }
        if (command.find("window.open(") != std::string::npos) {
          ++opened;
          if (opened == 2)
            attach("window-1", "keeper");
          if (opened >= 2)
            attach("window-" + std::to_string(opened), "keeper");
        }
        Write("{\"id\":" + id + ",\"result\":{}}" + '\0');
        continue;
      }
      if (mode == "long") {
        static bool sent = false;
        if (!sent) {
          sent = true;
          const std::size_t depth = 20000;
          Write("{\"method\":\"Page.frameNavigated\",\"params\":{\"frame\":" +
                std::string(depth, '[') + std::string(depth, ']') + "}}" + '\0');
          Write("{\"method\":\"Runtime.consoleAPICalled\",\"params\":{\"text\":\"" +
                std::string(std::size_t{65} << 20, 'a') + "\"}}" + '\0');
        }
        Write("{\"id\":" + id + ",\"result\":{}}" + '\0');
        continue;
      }
      Write(std::string("not json") + '\0');
      Write(std::string("[1,2]") + '\0');
      Write(std::string("{\"id\":\"x\"}") + '\0');
      Write(std::string("{\"id\":99999,\"result\":{}}") + '\0');
      Write(std::string("{\"method\":5,\"params\":[]}") + '\0');
      Write(std::string("{\"method\":\"Fetch.requestPaused\",\"params\":{\"request\":7}}") + '\0');
      Write(std::string("{\"method\":\"Fetch.requestPaused\",\"params\":{\"requestId\":1,"
                        "\"request\":{\"url\":\"http://client/.qb-native\"}}}") +
            '\0');
      Write(std::string("{\"method\":\"Target.attachedToTarget\",\"params\":{\"targetInfo\":"
                        "{\"type\":\"page\",\"openerId\":\"nobody\",\"targetId\":\"t\"},"
                        "\"sessionId\":\"s\"}}") +
            '\0');
      Write(std::string("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[") + '\0');
      Write("{\"id\":" + id + ",\"result\":{}}" + '\0');
    }
  }
}

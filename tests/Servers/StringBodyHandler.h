#pragma once
// A scheme handler whose answer is a body held in memory, for the tests' and benchmarks' pages:
// the derived class's ProcessRequest chooses the status and MIME type and hands its body to Serve;
// ReadResponse then gives the body out in the pieces the runtime asks for.
//
//   bool ProcessRequest(const BrowserRequest&, std::wstring&, BrowserResponse& response,
//                       std::int64_t& length) override {
//     response.status = 200;
//     response.mime_type = L"text/html";
//     length = Serve("<title>page</title>");
//     return true;
//   }

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Browser/Browser.h"

namespace Quillbeacon::Testing {

class StringBodyHandler : public Platform::BrowserSchemeHandler {
 public:
  void Cancel() override {}
  bool ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) override;

 protected:
  // Keeps `body` to be read from its start; returns its length in bytes for ProcessRequest.
  std::int64_t Serve(std::string body);

 private:
  std::string body_;
  std::size_t at_ = 0;
};

}  // namespace Quillbeacon::Testing

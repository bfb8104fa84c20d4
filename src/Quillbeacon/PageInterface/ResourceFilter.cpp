/*
 * Serves the request's path from the program's content: bytes, type and 200 with true, or 404 and
 * false.
 */
#include "Quillbeacon/PageInterface/ResourceFilter.h"

#include <cstdint>

#include "Quillbeacon/PageInterface/Resources.h"

namespace Quillbeacon {

bool ResourceFilter::operator()(SchemeRequest& request, SchemeResponse& response) {
  // ServeResource takes a 32-bit status, so the response's int goes through a copy and back.
  std::int32_t status = response.status;
  const bool served = ServeResource(Resources::Content(), request.url.path, response.body, status,
                                    response.content_type, GetMimeType);
  response.status = status;
  return served;
}

}  // namespace Quillbeacon

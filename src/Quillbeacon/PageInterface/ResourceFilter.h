#pragma once
// The last filter of the "http://client" scheme: the pages, scripts, styles and pictures of the
// page archive or the resource folder, by the request's path.

#include "Quillbeacon/PageInterface/SchemeFilter.h"

namespace Quillbeacon {

class ResourceFilter : public SchemeFilter {
 public:
  bool operator()(SchemeRequest& request, SchemeResponse& response) override;
};

}  // namespace Quillbeacon

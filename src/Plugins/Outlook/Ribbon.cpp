#include "Plugins/Outlook/Ribbon.h"

#include "Plugins/Outlook/Pictures.h"

namespace Quillbeacon::Outlook {

std::string RibbonXml(int resource_id) {
  if (resource_id != 400 && resource_id != 401)
    return {};
  return ResourceBytes(AddInResources(), static_cast<P::UINT>(resource_id), L"XML");
}

}  // namespace Quillbeacon::Outlook

#include "Plugins/Outlook/Ribbon.h"

namespace Quillbeacon::Outlook {
namespace {

constexpr std::string_view kRibbon2007 = R"(<?xml version="1.0" encoding="utf-8"?>
<customUI xmlns="http://schemas.microsoft.com/office/2006/01/customui" onLoad="RibbonLoad">
  <ribbon>
    <tabs>
      <tab idMso="TabNewMailMessage">
        <group id="Quillbeacon_Group_NewMailMessage" label="Quillbeacon">
          <dynamicMenu id="Quillbeacon_Tab_NewMailMessage" label="Options" getContent="GetContent" getEnabled="GetEnabled" getImage="GetImage" keytip="P" screentip="Quillbeacon Outlook Add-in" size="large" supertip="Share Photos Via Quillbeacon"/>
        </group>
      </tab>
    </tabs>
  </ribbon>
</customUI>
)";

#define QUILLBEACON_TAB_MENU(id)                                                                  \
  "<dynamicMenu id=\"" id                                                                         \
  "\" label=\"Share\" getContent=\"GetContent\" getEnabled=\"GetEnabled\" getImage=\"GetImage\" " \
  "keytip=\"P\" screentip=\"Quillbeacon Outlook Add-in\" size=\"large\" supertip=\"Share Photos " \
  "Via Quillbeacon\"/>"
#define QUILLBEACON_SHARE_BUTTON(id)                                                 \
  "<button id=\"" id                                                                 \
  "\" getImage=\"GetImage\" getVisible=\"GetVisibleAttachments\" label=\"Share via " \
  "Quill&#38;beacon\" "                                                              \
  "onAction=\"SharePhoto\"/>"

constexpr std::string_view kRibbon2010 =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<customUI xmlns=\"http://schemas.microsoft.com/office/2009/07/customui\" onLoad=\"RibbonLoad\">\n"
    "<ribbon><tabs>\n"
    "<tab idMso=\"TabMail\"><group id=\"Quillbeacon_Group_Mail\" label=\"Quillbeacon\">" QUILLBEACON_TAB_MENU(
        "Quillbeacon_Tab_Mail") "</group></tab>\n"
    "<tab idMso=\"TabNewMailMessage\"><group id=\"Quillbeacon_Group_NewMailMessage\" label=\"Quillbeacon\">" QUILLBEACON_TAB_MENU(
        "Quillbeacon_Tab_NewMailMessage") "</group></tab>\n"
    "<tab idMso=\"TabReadMessage\"><group id=\"Quillbeacon_Group_ReadMessage\" label=\"Quillbeacon\">" QUILLBEACON_TAB_MENU(
        "Quillbeacon_Tab_ReadMessage") "</group></tab>\n"
    "</tabs>\n"
    "<contextualTabs><tabSet idMso=\"TabSetAttachments\"><tab idMso=\"TabAttachments\">"
    "<group id=\"Quillbeacon_Group_Attachments\" label=\"Quillbeacon\">" QUILLBEACON_TAB_MENU(
        "Quillbeacon_Tab_Attachments") "</group></tab></tabSet></contextualTabs>\n"
    "</ribbon>\n"
    "<contextMenus>\n"
    "<contextMenu idMso=\"ContextMenuAttachments\">" QUILLBEACON_SHARE_BUTTON(
        "Quillbeacon_ContextMenu_Attachments") "</contextMenu>\n"
    "<contextMenu idMso=\"ContextMenuInlinePicture\">" QUILLBEACON_SHARE_BUTTON(
        "Quillbeacon_ContextMenu_InlinePicture") "</contextMenu>\n"
    "<contextMenu idMso=\"ContextMenuReadOnlyMailPictureTable\">" QUILLBEACON_SHARE_BUTTON(
        "Quillbeacon_ContextMenu_ReadOnlyMailPicutreTable") "</contextMenu>\n"
    "<contextMenu idMso=\"ContextMenuMailItem\"><dynamicMenu id=\"Quillbeacon_ContextMenu_MailItem\" "
    "label=\"&#38;Quillbeacon\" getContent=\"GetContent\" getEnabled=\"GetEnabled\" getImage=\"GetImage\" "
    "getVisible=\"GetVisible\"/></contextMenu>\n"
    "</contextMenus>\n"
    "</customUI>\n";

#undef QUILLBEACON_TAB_MENU
#undef QUILLBEACON_SHARE_BUTTON

}  // namespace

std::string_view RibbonXml(int resource_id) {
  return resource_id == 400 ? kRibbon2010 : resource_id == 401 ? kRibbon2007 : std::string_view();
}

}  // namespace Quillbeacon::Outlook

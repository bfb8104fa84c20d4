#pragma once
// Placeholder of the send window until its own branch lands: the page and the calls the
// controller makes, with the queues of data waiting for a loaded page. Replaced wholesale by
// the real window.

#include <string>
#include <vector>

#include "Quillbeacon/UserExperience/BasicCefWindow.h"
#include "Quillbeacon/UserExperience/PageContent.h"
#include "Quillbeacon/UserExperience/PageWindows.h"

namespace Quillbeacon {

enum SendWindowMode : int {
  kSendWindowDefault = 0,
  kSendWindowEmpty = 1,
  kSendWindowAppTour = 2,
  kSendWindowSettings = 3,
  kSendWindowHistory = 4,
  kSendWindowPlugins = 5,
};

class PixparcelWindow : public BasicCefWindow {
 public:
  PixparcelWindow(PageWindowContext& context, SendWindowMode mode)
      : BasicCefWindow(context), mode_(mode) {}
  std::wstring Page() const override {
    static const wchar_t* const kSuffix[] = {L"",
                                             L"?mode=empty",
                                             L"?mode=apptour",
                                             L"?mode=settings",
                                             L"?mode=history",
                                             L"?mode=plugins"};
    return std::wstring(PageContent::kSendBundlePage) + kSuffix[mode_];
  }
  Platform::DWORD Style() const override { return kMinimizableStyle; }

  void AddToBundle(const std::wstring& text) {
    RunScript(L"qb_add_to_bundle( JSON.parse( \"" + text + L"\" ) );");
  }
  void AddGroup(const std::wstring& text) {
    RunScript(L"qb_create_group( JSON.parse( \"" + text + L"\" ) );");
  }
  void HandleError(const std::wstring& id, const std::wstring& url, const std::wstring& type) {
    RunScript(L"qb_handle_error( " + id + L" " + url + L" " + type + L" );");
  }
  void Init() { RunScript(L"beacon.init(true)"); }
  void ShowHistory() { RunScript(L"beacon.showHistory()"); }
  void ShowGeneralSettings() { RunScript(L"beacon.showSettings('general','')"); }
  void ShowPluginSettings() { RunScript(L"beacon.showSettings('plugins','')"); }
  void ShowTips() { RunScript(L"beacon.showTips()"); }

  static void QueueBundle(const std::wstring& text) { Bundles().push_back(text); }
  static void QueueGroup(const std::wstring& text) { Groups().push_back(text); }
  static void ClearQueuedBundles() { Bundles().clear(); }
  static void ClearQueuedGroups() { Groups().clear(); }
  static std::vector<std::wstring>& Bundles() {
    static std::vector<std::wstring> queue;
    return queue;
  }
  static std::vector<std::wstring>& Groups() {
    static std::vector<std::wstring> queue;
    return queue;
  }

 private:
  SendWindowMode mode_;
};

}  // namespace Quillbeacon

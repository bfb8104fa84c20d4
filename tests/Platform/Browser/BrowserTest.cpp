#include <gtest/gtest.h>

#include "Platform/Browser/Browser.h"

namespace Quillbeacon::Platform {
namespace {

TEST(PopupFeaturesTest, KnownFeaturesAreReadAndOthersKeptAsWritten) {
  const PopupFeatures features = ParsePopupFeatures(
      L"width=300, height=200,modal,borderless,context-menu,service-oath,Left=5");
  EXPECT_TRUE(features.width_set);
  EXPECT_EQ(features.width, 300);
  EXPECT_EQ(features.height, 200);
  EXPECT_TRUE(features.x_set);
  EXPECT_EQ(features.x, 5);
  EXPECT_FALSE(features.y_set);
  EXPECT_FALSE(features.menu_bar_visible);
  EXPECT_EQ(features.additional_features,
            (std::vector<std::wstring>{L"modal", L"borderless", L"context-menu", L"service-oath"}));
}

TEST(PopupFeaturesTest, NoFeaturesKeepTheDefaults) {
  const PopupFeatures features = ParsePopupFeatures(L"  ");
  EXPECT_TRUE(features.menu_bar_visible);
  EXPECT_TRUE(features.resizable);
  EXPECT_FALSE(features.width_set);
  EXPECT_TRUE(features.additional_features.empty());
}

TEST(ScriptValueTest, KindsAndConversions) {
  EXPECT_TRUE(ScriptValue().IsUndefined());
  EXPECT_TRUE(ScriptValue::Null().IsNull());
  EXPECT_EQ(ScriptValue(7).GetIntValue(), 7);
  EXPECT_EQ(ScriptValue(2.5).GetDoubleValue(), 2.5);
  EXPECT_EQ(ScriptValue(1e300).GetIntValue(), INT32_MAX);
  EXPECT_EQ(ScriptValue(L"text").GetStringValue(), L"text");
  EXPECT_EQ(ScriptValue(7).GetStringValue(), L"");
  const ScriptValue object(ScriptValue::Object{{L"a", ScriptValue::Array{1, L"b"}}});
  ASSERT_TRUE(object.IsObject());
  EXPECT_EQ(object.GetObject()[0].second.GetArray()[1].GetStringValue(), L"b");
}

TEST(ClientPageTest, OnlyTheProgramsOwnPages) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"http://client", true},
      {L"http://client/connect.htm?type=signin", true},
      {L"http://clientx/", false},
      {L"http://client.example.com/", false},
      {L"http://client@example.com/", false},
      {L"https://client/", false},
      {L"about:blank", false},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(IsClientPageUrl(url), expected) << url;
}

}  // namespace
}  // namespace Quillbeacon::Platform

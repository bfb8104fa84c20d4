#pragma once
// The bundles that the kill test's child queues, numbered from 1: both sides build them from
// the number alone.

#include <string>

#include "LibCommon/JSON.h"

namespace Quillbeacon::Testing {

inline std::wstring KillChildGuid(int number) {
  return L"{bundle-" + std::to_wstring(number) + L"}";
}

inline int KillChildPhotoCount(int number) {
  return number % 6;
}

inline json::Object KillChildRequest(int number) {
  json::Object request;
  request[L"bundle_guid"] = KillChildGuid(number);
  json::Array photos;
  for (int i = 0; i < KillChildPhotoCount(number); ++i) {
    json::Object photo;
    photo[L"photo_guid"] = std::to_wstring(number) + L"-" + std::to_wstring(i);
    photos.Insert(photo);
  }
  request[L"photos"] = photos;
  json::Object summary;
  summary[L"photo_count"] = KillChildPhotoCount(number);
  summary[L"summary_message"] = L"Set_" + std::to_wstring(number);
  request[L"summary_data"] = summary;
  return request;
}

}  // namespace Quillbeacon::Testing

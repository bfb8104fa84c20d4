// Writes the fuzz targets' seed corpora: MakeSeeds <folder> makes <folder>/<target>/ with a few
// small inputs each, the pictures made with libvips and the installer packages with msibuild.
#include <sys/wait.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/Windowing/CrossProcess.h"
#include "Platform/Windowing/Windowing.h"

namespace {

std::filesystem::path root;

void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  const auto folder = root / target;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "MakeSeeds: %s: %s\n", what, vips_error_buffer());
  std::exit(1);
}

// A 16x8 picture of four colours, 8-bit sRGB with `bands` bands.
VipsImage* Picture(int bands) {
  std::vector<unsigned char> pixels;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      for (int band = 0; band < bands; ++band)
        pixels.push_back(band == 3
                             ? (x < 8 ? 255 : 64)
                             : static_cast<unsigned char>((x * 16 + y * 32 + band * 80) & 0xFF));
  VipsImage* raw = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 16, 8, bands,
                                                   VIPS_FORMAT_UCHAR);
  VipsImage* typed = nullptr;
  if (!raw || vips_copy(raw, &typed, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
    Fail("picture");
  g_object_unref(raw);
  return typed;
}

std::string Take(void* buffer, std::size_t size) {
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

void Images() {
  VipsImage* rgb = Picture(3);
  VipsImage* rgba = Picture(4);
  void* buffer = nullptr;
  std::size_t size = 0;

  VipsImage* turned = nullptr;
  if (vips_copy(rgb, &turned, nullptr))
    Fail("copy");
  vips_image_set_int(turned, VIPS_META_ORIENTATION, 6);
  if (vips_jpegsave_buffer(turned, &buffer, &size, "Q", 50, nullptr))
    Fail("jpeg");
  const std::string jpeg = Take(buffer, size);
  Write("FuzzImage", "oriented.jpg", jpeg);

  // The EXIF block as libvips hands it on, from the JPEG just written.
  VipsImage* loaded = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  const void* blob = nullptr;
  std::size_t blob_size = 0;
  if (!loaded || vips_image_get_blob(loaded, VIPS_META_EXIF_NAME, &blob, &blob_size))
    Fail("exif");
  Write("FuzzExif", "libvips", std::string(static_cast<const char*>(blob), blob_size));
  g_object_unref(loaded);
  g_object_unref(turned);

  if (vips_pngsave_buffer(rgba, &buffer, &size, nullptr))
    Fail("png");
  Write("FuzzImage", "alpha.png", Take(buffer, size));
  if (vips_gifsave_buffer(rgb, &buffer, &size, nullptr))
    Fail("gif");
  Write("FuzzImage", "small.gif", Take(buffer, size));
  if (vips_tiffsave_buffer(rgb, &buffer, &size, nullptr))
    Fail("tiff");
  Write("FuzzImage", "small.tif", Take(buffer, size));
  if (vips_magicksave_buffer(rgb, &buffer, &size, "format", "bmp", nullptr) == 0)
    Write("FuzzImage", "small.bmp", Take(buffer, size));
  else
    vips_error_clear();  // no ImageMagick loader here; the other formats still seed
  g_object_unref(rgb);
  g_object_unref(rgba);
}

// EXIF blocks made by hand: IFD0 with a name and the orientation in one form or another.
void ExifBlocks() {
  auto block = [](bool big_endian, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    std::string out("Exif\0\0", 6);
    auto put = [&](std::uint32_t field, int bytes) {
      for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(field >> (big_endian ? 8 * (bytes - 1 - i) : 8 * i));
    };
    out += big_endian ? "MM" : "II";
    put(42, 2);
    put(8, 4);
    put(2, 2);
    put(0x0131, 2), put(2, 2), put(4, 4), put(0x61626300, 4);  // "abc"
    put(0x0112, 2), put(type, 2), put(count, 4);
    put(type == 3 ? value << 16 : value, 4);
    put(0, 4);
    if (!big_endian && type == 3) {  // a SHORT sits in the field's first two bytes
      const std::size_t at = out.size() - 8;
      out[at] = static_cast<char>(value), out[at + 1] = static_cast<char>(value >> 8);
      out[at + 2] = out[at + 3] = 0;
    }
    return out;
  };
  Write("FuzzExif", "short-motorola", block(true, 3, 1, 6));
  Write("FuzzExif", "short-intel", block(false, 3, 1, 8));
  Write("FuzzExif", "long", block(true, 4, 1, 6));
  Write("FuzzExif", "two-shorts", block(false, 3, 2, 3));
  Write("FuzzExif", "truncated", std::string("Exif\0\0MM\0*\0\0\0\x08\0\x01", 16));
}

void Texts() {
  const std::vector<std::pair<std::string, std::string>> json = {
      {"empty", "{}"},
      {"bundle",
       R"({"bundle_guid":"b-1","photos":[{"photo_guid":"p-1","url":"file:///caf\u00e9.jpg"}],)"
       R"("count":1,"ok":true,"none":null,"size":1.5e3})"},
      {"escapes", R"({"s":"\"\\\/\b\f\n\r\t\u0001\u2028\ud83d\ude00","n":-0.0})"},
      {"nested", R"({"a":[[[{"b":[{}]}]]]})"},
      {"utf8", "{\"name\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
  };
  for (const auto& [name, text] : json)
    Write("FuzzJson", name + ".json", text);

  const std::vector<std::pair<std::string, std::string>> unicode = {
      {"ascii", "plain text"},
      {"mixed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"utf16le", std::string("a\0\xe9\0\x3d\xd8\x00\xde", 8)},
      {"edges", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xef\xbf\xbd"},
      {"wide", std::string("A\0\0\0\x00\xf6\x01\0", 8)},
  };
  for (const auto& [name, text] : unicode)
    Write("FuzzUnicode", name, text);

  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https", "https://user:secret@photos.example.test:8443/api/photo?id=7#top"},
      {"http", "http://example.test"},
      {"ipv6", "http://[::1]:8080/path"},
      {"file", "file:///home/ann/photo.jpg"},
      {"mailto", "mailto:ann@example.test"},
  };
  for (const auto& [name, text] : urls)
    Write("FuzzCrackUrl", name, text);
}

// Window requests as other processes send them: data for WM_COPYDATA, a registered message by
// name, and a request cut short.
void CrossProcessRequests() {
  using Quillbeacon::Platform::CrossProcessRequestHeader;
  const auto request = [](std::uint32_t message, const std::string& name, const std::string& data) {
    CrossProcessRequestHeader header;
    header.message = message;
    header.wparam = 7;
    header.dw_data = 1;
    header.name_size = static_cast<std::uint32_t>(name.size());
    header.data_size = static_cast<std::uint32_t>(data.size());
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + name + data;
  };
  const std::string copy_data =
      request(Quillbeacon::Platform::WM_COPYDATA, "", std::string("b\0p\0h\0o\0t\0o\0", 12));
  Write("FuzzCrossProcess", "copydata", copy_data);
  Write("FuzzCrossProcess", "named", request(0, "QuillbeaconShowWindow", ""));
  Write("FuzzCrossProcess", "cut-short", copy_data.substr(0, copy_data.size() - 3));
}

void Msibuild(const std::vector<std::string>& arguments) {
  Quillbeacon::Platform::SpawnOptions options;
  options.program = MSIBUILD_PROGRAM;
  options.arguments = arguments;
  const pid_t pid = Quillbeacon::Platform::Spawn(options);
  int status = 0;
  if (pid <= 0 || Quillbeacon::Platform::WaitForChild(pid, status) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "MakeSeeds: msibuild %s failed\n", arguments.at(1).c_str());
    std::exit(1);
  }
}

// A plug-in package as the product's installer leaves them, copies of it with a few bytes
// changed or cut short, and answers as the package reader writes them.
void Packages() {
  const auto work = root / "msibuild";
  std::filesystem::create_directories(work);
  const auto package = (work / "plugin.msi").string();
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"Property",
       "Property\tValue\ns72\tl0\nProperty\tProperty\nPLUGIN_NAME\tviewer\n"
       "PLUGIN_DISPLAY_NAME\tViewer\nProductVersion\t1.2.3\n"
       "UpgradeCode\t{11111111-2222-3333-4444-555555555555}\n"},
      {"RegLocator",
       "Signature_\tRoot\tKey\tName\tType\ns72\ti2\ts255\tS255\tI2\nRegLocator\tSignature_\n"
       "HostSig\t1\tSoftware\\Host\tPath\t2\n"},
      {"AppSearch",
       "Property\tSignature_\ns72\ts72\nAppSearch\tProperty\tSignature_\n"
       "HOSTFOUND\tHostSig\n"},
      {"LaunchCondition",
       "Condition\tDescription\ns255\tl255\nLaunchCondition\tCondition\n"
       "HOSTFOUND\tThe host program is missing.\n"},
  };
  Msibuild({package, "-q", "CREATE TABLE `Empty` (`Id` CHAR(8) NOT NULL PRIMARY KEY `Id`)"});
  for (const auto& [name, idt] : tables) {
    const auto file = work / (name + ".idt");
    std::ofstream(file, std::ios::binary) << idt;
    Msibuild({package, "-i", file.string()});
  }
  std::ofstream(work / "icon", std::ios::binary) << std::string(300, '\x89');
  Msibuild({package, "-a", "Binary.plugin_icon.png", (work / "icon").string()});

  std::ifstream file(package, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Write("FuzzPackageReader", "plugin.msi", bytes);
  std::uint32_t state = 1;
  for (int copy = 0; copy < 8; ++copy) {
    std::string damaged = bytes;
    for (int change = 0; change <= copy % 4; ++change) {
      state = state * 1664525 + 1013904223;
      damaged[(state >> 8) % damaged.size()] = static_cast<char>(state >> 24);
    }
    Write("FuzzPackageReader", "damaged-" + std::to_string(copy) + ".msi", damaged);
  }
  Write("FuzzPackageReader", "cut.msi", bytes.substr(0, bytes.size() / 2));

  using namespace Quillbeacon;
  System::InstallerPackage read;
  read.properties = {{L"PLUGIN_NAME", L"viewer"}, {L"ProductVersion", L"1.2.3"}};
  read.registry_signatures =
      std::vector<System::RegistrySignature>{{L"HostSig", 1, L"Software\\Host", L"Path", 2}};
  read.property_searches = std::vector<System::PropertySearch>{{L"HOSTFOUND", L"HostSig"}};
  read.launch_conditions = std::vector<std::wstring>{L"HOSTFOUND"};
  read.stream = "\x89PNG";
  Write("FuzzPackageReader", "answer.json", ToUtf8(System::FormatPackageAnswer(read, {L"said"})));
  Write("FuzzPackageReader", "no-package.json",
        ToUtf8(System::FormatPackageAnswer(std::nullopt, {})));
  std::filesystem::remove_all(work);
}

// What the browser writes: a head-size byte and a piece-size byte, then messages ended by NUL.
void DevToolsMessages() {
  const std::string paused =
      R"({"method":"Fetch.requestPaused","params":{"requestId":"interception-job-3.0","request":)"
      R"({"url":"http://client/client/credentials","method":"POST","headers":{"Origin":)"
      R"("http://client"},"postData":"{\"username\":\"\u0000\"}","hasPostData":true,)"
      R"("postDataEntries":[{"bytes":"eyJ1c2VybmFtZSI6IgAifQ=="}]},"frameId":"F1",)"
      R"("resourceType":"XHR"}})";
  const std::string answer = R"({"id":12,"result":{"frameId":"F1","loaderId":"L"}})";
  const std::string attached =
      R"({"method":"Target.attachedToTarget","params":{"sessionId":"S","targetInfo":)"
      R"({"targetId":"T","type":"iframe","url":"http://127.0.0.1:9/f"},)"
      R"("waitingForDebugger":true}})";
  Write("FuzzDevToolsPipe", "messages",
        std::string(" \x05", 2) + paused + '\0' + answer + '\0' + attached + '\0');
  Write("FuzzDevToolsPipe", "cut", std::string("\x10\x01", 2) + paused + '\0' + answer + '\0');
  Write("FuzzDevToolsPipe", "unended", std::string("@\x03", 2) + answer + '\0' + paused);
}

// The program's own icons, one of them cut short, and a header with no image.
void IconFiles() {
  std::ifstream file(std::filesystem::path(RESOURCES_FOLDER) / "14" / "1001.ico", std::ios::binary);
  const std::string icon((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (icon.empty())
    Fail("icon");
  Write("FuzzIconFile", "1001.ico", icon);
  Write("FuzzIconFile", "cut-short.ico", icon.substr(0, icon.size() / 2));
  Write("FuzzIconFile", "empty.ico", std::string("\0\0\1\0\0\0", 6));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || VIPS_INIT(argv[0]))
    return 2;
  root = argv[1];
  Images();
  ExifBlocks();
  Texts();
  CrossProcessRequests();
  Packages();
  DevToolsMessages();
  IconFiles();
  vips_shutdown();
  return 0;
}

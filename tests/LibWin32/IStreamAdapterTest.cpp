#include "LibWin32/IStreamAdapter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace Quillbeacon {
namespace {

using namespace Platform;

std::string Bytes(std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i)
    bytes += static_cast<char>(i % 251);
  return bytes;
}

std::uint64_t Position(IStreamAdapter& adapter) {
  std::uint64_t position = 0;
  EXPECT_EQ(adapter.Seek(0, STREAM_SEEK_CUR, &position), S_OK);
  return position;
}

// Hands out its bytes a few at a time and cannot seek, like a pipe.
class TrickleBuffer : public std::streambuf {
 public:
  explicit TrickleBuffer(std::string bytes, bool fail_at_end = false)
      : bytes_(std::move(bytes)), fail_at_end_(fail_at_end) {}

 protected:
  int_type underflow() override {
    if (at_ >= bytes_.size()) {
      if (fail_at_end_)
        throw std::runtime_error("device gone");
      return traits_type::eof();
    }
    const std::size_t piece = std::min<std::size_t>(3, bytes_.size() - at_);
    char* begin = bytes_.data() + at_;
    setg(begin, begin, begin + piece);
    at_ += piece;
    return traits_type::to_int_type(*begin);
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  bool fail_at_end_;
};

TEST(IStreamAdapterTest, ReadsWholeAndShortReads) {
  const std::string bytes = Bytes(1000);
  std::istringstream input(bytes);
  IStreamAdapter adapter(input);

  char buffer[16] = {};
  ULONG read = 0;
  EXPECT_EQ(adapter.Read(buffer, 10, &read), S_OK);
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(std::string(buffer, 10), bytes.substr(0, 10));

  ASSERT_EQ(adapter.Seek(995, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(adapter.Read(buffer, 16, &read), S_FALSE);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(buffer, 5), bytes.substr(995));
  EXPECT_EQ(adapter.Read(buffer, 16, &read), S_FALSE);
  EXPECT_EQ(read, 0u);
}

TEST(IStreamAdapterTest, ReadsAStreamThatTricklesAndFailsOnAStreamError) {
  TrickleBuffer trickle(Bytes(20));
  std::istream input(&trickle);
  IStreamAdapter adapter(input);
  char buffer[32];
  ULONG read = 0;
  EXPECT_EQ(adapter.Read(buffer, 16, &read), S_OK);
  EXPECT_EQ(read, 16u);
  EXPECT_EQ(adapter.Read(buffer, 16, &read), S_FALSE);
  EXPECT_EQ(read, 4u);

  TrickleBuffer broken(Bytes(5), /*fail_at_end=*/true);
  std::istream failing(&broken);
  IStreamAdapter failing_adapter(failing);
  EXPECT_EQ(failing_adapter.Read(buffer, 16, &read), E_FAIL);
}

TEST(IStreamAdapterTest, SeeksFromEachOrigin) {
  std::istringstream input(Bytes(1000));
  IStreamAdapter adapter(input);
  struct Case {
    std::int64_t move;
    DWORD origin;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{100, STREAM_SEEK_SET, 100}, Case{50, STREAM_SEEK_CUR, 150},
                        Case{-10, STREAM_SEEK_END, 990}, Case{0, STREAM_SEEK_END, 1000},
                        Case{-1000, STREAM_SEEK_CUR, 0}}) {
    std::uint64_t position = 12345;
    EXPECT_EQ(adapter.Seek(c.move, c.origin, &position), S_OK) << c.move << " from " << c.origin;
    EXPECT_EQ(position, c.expected) << c.move << " from " << c.origin;
  }
}

TEST(IStreamAdapterTest, SeeksBackAfterReadingToTheEnd) {
  // What decoders do: read to the end, then go back to the start.
  const std::string bytes = Bytes(300);
  std::istringstream input(bytes);
  IStreamAdapter adapter(input);
  std::string all(400, '\0');
  ULONG read = 0;
  ASSERT_EQ(adapter.Read(all.data(), 400, &read), S_FALSE);

  std::uint64_t position = 12345;
  EXPECT_EQ(adapter.Seek(0, STREAM_SEEK_SET, &position), S_OK);
  EXPECT_EQ(position, 0u);
  char buffer[4];
  EXPECT_EQ(adapter.Read(buffer, 4, &read), S_OK);
  EXPECT_EQ(std::string(buffer, 4), bytes.substr(0, 4));
}

TEST(IStreamAdapterTest, AFailedSeekIsAFailureAndLeavesThePosition) {
  std::istringstream input(Bytes(100));
  IStreamAdapter adapter(input);
  ASSERT_EQ(adapter.Seek(40, STREAM_SEEK_SET, nullptr), S_OK);

  std::uint64_t position = 12345;
  EXPECT_EQ(adapter.Seek(-5, STREAM_SEEK_SET, &position), E_FAIL);
  EXPECT_EQ(position, 12345u);
  EXPECT_EQ(adapter.Seek(0, 7, &position), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(Position(adapter), 40u);

  TrickleBuffer pipe(Bytes(10));
  std::istream unseekable(&pipe);
  IStreamAdapter pipe_adapter(unseekable);
  EXPECT_EQ(pipe_adapter.Seek(0, STREAM_SEEK_SET, &position), E_FAIL);
  STATSTG record;
  EXPECT_EQ(pipe_adapter.Stat(&record, STATFLAG_NONAME), E_FAIL);
}

TEST(IStreamAdapterTest, StatGivesTheSizeAndKeepsThePosition) {
  std::istringstream input(Bytes(1000));
  IStreamAdapter adapter(input);
  ASSERT_EQ(adapter.Seek(10, STREAM_SEEK_SET, nullptr), S_OK);

  STATSTG record;
  record.grfMode = 77;
  ASSERT_EQ(adapter.Stat(&record, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(record.type, STGTY_STREAM);
  EXPECT_EQ(record.cbSize, 1000u);
  EXPECT_EQ(record.pwcsName, nullptr);
  EXPECT_EQ(record.grfMode, 0u);
  EXPECT_EQ(Position(adapter), 10u);

  // Also once a read has reached the end.
  std::string rest(2000, '\0');
  ULONG read = 0;
  ASSERT_EQ(adapter.Read(rest.data(), 2000, &read), S_FALSE);
  ASSERT_EQ(adapter.Stat(&record, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(record.cbSize, 1000u);
}

TEST(IStreamAdapterTest, WritesSeeksAndMeasuresTheOutput) {
  std::ostringstream output;
  IStreamAdapter adapter(output);
  ULONG written = 0;
  EXPECT_EQ(adapter.Write("hello", 5, &written), S_OK);
  EXPECT_EQ(written, 5u);
  std::uint64_t position = 0;
  EXPECT_EQ(adapter.Seek(0, STREAM_SEEK_SET, &position), S_OK);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(adapter.Write("J", 1, nullptr), S_OK);
  EXPECT_EQ(output.str(), "Jello");
  STATSTG record;
  ASSERT_EQ(adapter.Stat(&record, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(record.cbSize, 5u);

  char buffer[4];
  ULONG read = 0;
  EXPECT_EQ(adapter.Read(buffer, 4, &read), E_FAIL);  // a write adapter has nothing to read
}

TEST(IStreamAdapterTest, WritingToABadStreamFails) {
  std::ostringstream output;
  output.setstate(std::ios::badbit);
  IStreamAdapter adapter(output);
  ULONG written = 99;
  EXPECT_EQ(adapter.Write("x", 1, &written), E_FAIL);
  EXPECT_EQ(written, 99u);
}

TEST(IStreamAdapterTest, AnswersOnlyItsInterfacesAndNeverDeletesItself) {
  std::istringstream input("x");
  IStreamAdapter adapter(input);
  void* object = nullptr;
  EXPECT_EQ(adapter.QueryInterface(IUnknown::kIid, &object), S_OK);
  EXPECT_EQ(object, static_cast<IStream*>(&adapter));
  EXPECT_EQ(adapter.QueryInterface(IStream::kIid, &object), S_OK);
  EXPECT_EQ(object, static_cast<IStream*>(&adapter));
  EXPECT_EQ(adapter.QueryInterface(IDataObject::kIid, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(adapter.AddRef(), 1u);
  EXPECT_EQ(adapter.Release(), 1u);
  EXPECT_EQ(adapter.Release(), 1u);
  EXPECT_EQ(adapter.Release(), 1u);
}

TEST(IStreamAdapterTest, LeavesTheRestUnimplemented) {
  std::istringstream input("x");
  IStreamAdapter adapter(input);
  IStream* clone = nullptr;
  EXPECT_EQ(adapter.SetSize(10), E_NOTIMPL);
  EXPECT_EQ(adapter.CopyTo(&adapter, 1, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(adapter.Commit(0), E_NOTIMPL);
  EXPECT_EQ(adapter.Revert(), E_NOTIMPL);
  EXPECT_EQ(adapter.LockRegion(0, 1, 0), E_NOTIMPL);
  EXPECT_EQ(adapter.UnlockRegion(0, 1, 0), E_NOTIMPL);
  EXPECT_EQ(adapter.Clone(&clone), E_NOTIMPL);
}

}  // namespace
}  // namespace Quillbeacon

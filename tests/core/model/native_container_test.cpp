/*
 * Follows a native model from its sections to bytes and back. Sections are written behind a magic,
 * a version byte and a section table and closed by a checksum, optionally inside a zstd frame.
 * Reading reverses this: decompress_if_zstd, open_container, SectionMap::parse, then typed
 * getters. Raw input and the opened body are views into the caller's buffer, so that buffer has to
 * stay alive. The tests pin byte layouts, the order of error checks, and a cap on how far
 * compressed input may expand.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/native/container.hpp"
#include "model/native/section_map.hpp"
#include "model/native/zstd_frames.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::model::native {
namespace {

using testing::error_text;
using Buffer = std::vector<std::uint8_t>;

constexpr std::uint32_t kMagic = kNativeModelMagic;
constexpr std::string_view kLabel = "native model";

std::string format_error(std::string_view m) { return "model format error: " + std::string(m); }

Buffer bytes(std::string_view s) { return Buffer(s.begin(), s.end()); }

// Records a failure with its message but still returns the result, so a caller has to assert on it
// before dereferencing.
template <class T>
Result<T> ok_or(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return r;
}

void append_u32(Buffer& b, std::uint32_t v) { detail::append_le(b, v); }
void append_u64(Buffer& b, std::uint64_t v) { detail::append_le(b, v); }

// A raw section table entry by entry (no payloads): for the parser's own
// checks, which the writer never produces.
struct RawEntry {
  // The name is raw bytes, so a case can carry one that is not UTF-8.
  Buffer name;
  std::uint8_t tag;
  std::uint64_t length;
};
// The count is passed apart from the entries so that a table can claim more than it holds. The
// name length takes one byte, so a name must stay within 255 bytes.
Buffer raw_table(const std::vector<RawEntry>& entries, std::uint32_t count) {
  Buffer b;
  append_u32(b, count);
  for (const RawEntry& e : entries) {
    b.push_back(static_cast<std::uint8_t>(e.name.size()));
    b.insert(b.end(), e.name.begin(), e.name.end());
    b.push_back(e.tag);
    append_u64(b, e.length);
  }
  return b;
}

Buffer container(SectionList sections, std::uint32_t magic = kMagic, std::uint8_t version = 3) {
  Buffer out;
  write_container(magic, version, std::move(sections), out);
  return out;
}

bool known_ab(std::string_view n) { return n == "a" || n == "b"; }

TEST(NativeContainer, EmptyListIsSeventeenBytesAndReadsBackEmpty) {
  const Buffer c = container({});
  // 4 bytes of magic, 1 of version, 4 of section count and 8 of checksum.
  ASSERT_EQ(c.size(), 17u);
  EXPECT_EQ(Buffer(c.begin(), c.begin() + 9), (Buffer{'T', 'V', 'M', 0, 3, 0, 0, 0, 0}));
  auto body = ok_or(open_container(c, kMagic, 3, kLabel));
  ASSERT_TRUE(body);
  auto map = ok_or(SectionMap::parse(*body, known_ab));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 0u);
  EXPECT_TRUE(map->remainder().empty());
  EXPECT_TRUE(map->expect_no_remainder());
}

TEST(NativeContainer, LayoutOfOneSectionAndAppendingToABuffer) {
  SectionList list;
  push_section_u32(list, "a", std::vector<std::uint32_t>{1, 0x01020304});
  Buffer out = {9, 9, 9};
  write_container(kMagic, 3, std::move(list), out);
  // 3 earlier bytes, 17 + name 1 + payload 8 + 10.
  ASSERT_EQ(out.size(), 3u + 36u);
  EXPECT_EQ(Buffer(out.begin(), out.begin() + 3), (Buffer{9, 9, 9}));
  const std::span<const std::uint8_t> c = std::span<const std::uint8_t>(out).subspan(3);
  // The 23 bytes after the 5-byte header are the count (4), the entry (name length 1, name 1, tag
  // 1, payload length 8) and the payload (8). Numbers are little-endian, so 0x01020304 is stored
  // as 4, 3, 2, 1.
  const Buffer table(c.begin() + 5, c.begin() + 28);
  EXPECT_EQ(table, (Buffer{1, 0, 0, 0, 1, 'a', 1, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1}));
  std::uint64_t sum = 0;
  // memcpy because the checksum's offset need not suit a 64-bit load. The sum covers the first 28
  // bytes, header included, and leaves out what stood in the buffer before the container.
  std::memcpy(&sum, c.data() + 28, 8);
  EXPECT_EQ(sum, xxh64(c.first(28)));
  auto body = ok_or(open_container(c, kMagic, 3, kLabel));
  ASSERT_TRUE(body);
  auto map = ok_or(SectionMap::parse(*body, known_ab));
  ASSERT_TRUE(map);
  EXPECT_EQ(*map->u32_array("a"), (std::vector<std::uint32_t>{1, 0x01020304}));
}

TEST(NativeContainer, Xxh64MatchesPublishedValues) {
  // The 43-byte sentence reaches the hash's loop over 32-byte stripes, which the shorter inputs
  // skip.
  EXPECT_EQ(xxh64(bytes("")), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64(bytes("a")), 0xD24EC4F1A98C6E5Bull);
  EXPECT_EQ(xxh64(bytes("abc")), 0x44BC2CF5AD770999ull);
  EXPECT_EQ(xxh64(bytes("The quick brown fox jumps over the lazy dog")), 0x0B242D361FDA71BCull);
}

TEST(NativeContainer, OpenContainerChecksInOrder) {
  SectionList list;
  push_section_f64(list, "a", std::vector<double>{1.5, -2.0});
  const Buffer good = container(std::move(list));
  auto changed = [&](std::size_t at) {
    Buffer b = good;
    b[at] ^= 0x40;
    return b;
  };
  Buffer v2 = good;
  v2[4] = 2;
  Buffer twelve(good.begin(), good.begin() + 12);
  struct Case {
    const char* what;
    Buffer input;
    std::string want;
  };
  // The checks run as magic, version, length, checksum. That is why 6 bytes of a version 2
  // container report the version and not the truncation, and why a changed count is caught by the
  // checksum before a parser sees it. The last 8 bytes are the checksum, so size - 9 is the last
  // payload byte.
  const Case cases[] = {
      {"3 bytes", Buffer(good.begin(), good.begin() + 3), "invalid native model header"},
      {"empty", Buffer{}, "invalid native model header"},
      {"other magic", bytes("TVFF\x01"), "invalid native model header"},
      {"changed magic byte", changed(1), "invalid native model header"},
      {"the magic alone", Buffer(good.begin(), good.begin() + 4), "truncated native model"},
      {"12 bytes", twelve, "truncated native model"},
      {"version 2", v2, "unsupported native model version 2"},
      {"version 2 and short", Buffer(v2.begin(), v2.begin() + 6), "unsupported native model version 2"},
      {"changed payload byte", changed(good.size() - 9), "native model checksum mismatch"},
      {"changed checksum byte", changed(good.size() - 1), "native model checksum mismatch"},
      {"changed count", changed(5), "native model checksum mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(open_container(c.input, kMagic, 3, kLabel)), format_error(c.want)) << c.what;
  }
  // The label and version belong to the caller.
  EXPECT_EQ(error_text(open_container(good, kMagic, 1, "forest model")),
            format_error("unsupported forest model version 3"));
  auto body = open_container(good, kMagic, 3, kLabel);
  ASSERT_TRUE(body);
  // The body is a view into the input without the 5 header bytes and the 8 checksum bytes; nothing
  // is copied.
  EXPECT_EQ(body->data(), good.data() + 5);
  EXPECT_EQ(body->size(), good.size() - 13);
}

TEST(NativeContainer, SectionMapSkipsUnknownOptionalAndRefusesUnknownRequired) {
  SectionList list;
  list.push_back({"x", kOptional, {1, 2, 3}});
  list.push_back({"a", kRequired, {7}});
  list.push_back({"x", kOptional, {4}});  // two unknown optional sections of one name
  list.push_back({"y", 0xFE, {5}});       // only bit 0 decides
  const Buffer c = container(std::move(list));
  auto body = open_container(c, kMagic, 3, kLabel);
  auto map = ok_or(SectionMap::parse(*body, known_ab));
  ASSERT_TRUE(map);
  // The two unknown sections that share a name do no harm, as skipped sections do not count as
  // repeats. A known name used twice is refused below, even with different tags.
  EXPECT_EQ(map->size(), 1u);
  EXPECT_FALSE(map->find("x"));
  EXPECT_EQ(Buffer(map->find("a")->begin(), map->find("a")->end()), Buffer{7});

  SectionList required;
  required.push_back({"a", kRequired, {}});
  // Tag 3 has bit 0 set and so counts as required, whereas 0xFE above has it clear.
  required.push_back({"x", 3, {}});
  const Buffer r = container(std::move(required));
  EXPECT_EQ(error_text(SectionMap::parse(*open_container(r, kMagic, 3, kLabel), known_ab)),
            format_error("the data needs section `x`, which this version cannot read"));

  SectionList twice;
  twice.push_back({"a", kRequired, {1}});
  twice.push_back({"b", kOptional, {}});
  twice.push_back({"a", kOptional, {1}});
  const Buffer t = container(std::move(twice));
  EXPECT_EQ(error_text(SectionMap::parse(*open_container(t, kMagic, 3, kLabel), known_ab)),
            format_error("section `a` appears twice"));
}

TEST(NativeContainer, SectionMapTruncationAndNames) {
  struct Case {
    const char* what;
    Buffer body;
    std::string want;
  };
  Buffer two = raw_table({{bytes("a"), 1, 2}, {bytes("b"), 1, 1}}, 2);
  Buffer short_payload = two;
  short_payload.push_back(0);
  short_payload.push_back(0);  // "a" gets its 2 bytes, "b" none
  Buffer bad_name_then_cut = raw_table({{Buffer{0xC3, 0x28}, 0, 0}}, 2);
  bad_name_then_cut.push_back(40);  // the second entry's name is cut short
  // A count of 2^32 - 1 with nothing behind it must end on the missing bytes, not be taken at its
  // word.
  Buffer huge_count = raw_table({}, 0xFFFFFFFF);
  Buffer count_only = raw_table({{bytes("a"), 0, 0}}, 1);
  count_only.resize(count_only.size() - 1);  // the length word is cut
  Buffer remainder = raw_table({{bytes("a"), 1, 1}}, 1);
  // One of the 11 bytes is the payload of `a`; the other 10 are left over. Parsing accepts
  // leftovers, and the caller decides with expect_no_remainder whether they are an error.
  remainder.insert(remainder.end(), 11, 0);
  // Entries are read in order, so a bad name in the first is reported before the cut in the
  // second. ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. A length of 2^64 - 1
  // would wrap if added to an offset, yet it has to read as truncated.
  const Case cases[] = {
      {"no count", Buffer{1, 0, 0}, "truncated data"},
      {"count, no entry", huge_count, "truncated data"},
      {"name cut", Buffer{1, 0, 0, 0, 5, 'a', 'b'}, "truncated data"},
      {"length word cut", count_only, "truncated data"},
      {"payload cut", short_payload, "truncated data"},
      {"name not UTF-8 before a cut entry", bad_name_then_cut, "section name is not UTF-8"},
      {"surrogate name", raw_table({{Buffer{0xED, 0xA0, 0x80}, 0, 0}}, 1), "section name is not UTF-8"},
      {"payload length beyond 2^63", raw_table({{bytes("a"), 1, ~std::uint64_t{0}}}, 1), "truncated data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(SectionMap::parse(c.body, known_ab)), format_error(c.want)) << c.what;
  }
  // A UTF-8 name of an unknown optional section is fine.
  EXPECT_TRUE(SectionMap::parse(raw_table({{bytes("\xC3\xA9"), 0, 0}}, 1), known_ab));

  auto map = SectionMap::parse(remainder, known_ab);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->remainder().size(), 10u);
  EXPECT_EQ(map->expect_no_remainder().error().to_string(),
            format_error("10 unexpected bytes after the last section"));
}

TEST(NativeContainer, GettersAndTheirMessages) {
  SectionList list;
  list.push_back({"seven", kRequired, Buffer(7, 1)});
  // Read as one little-endian word this is 0x3FF0000000000001, the next double after 1.0. Read as
  // two floats, the upper half 0x3FF00000 is 1.875.
  list.push_back({"eight", kRequired, {1, 0, 0, 0, 0, 0, 0xF0, 0x3F}});
  list.push_back({"nine", kRequired, Buffer(9, 1)});
  list.push_back({"six", kRequired, Buffer(6, 1)});
  list.push_back({"empty", kRequired, {}});
  list.push_back({"text", kRequired, bytes("h\xC3\xA9")});
  list.push_back({"latin1", kRequired, {'h', 0xE9}});
  const Buffer c = container(std::move(list));
  auto map = SectionMap::parse(*open_container(c, kMagic, 3, kLabel), [](std::string_view) { return true; });
  ASSERT_TRUE(map);

  EXPECT_EQ(*map->u64_value("eight"), 0x3FF0000000000001ull);
  EXPECT_EQ(*map->f64_value("eight"), 1.0000000000000002);
  EXPECT_EQ(*map->text("text"), "h\xC3\xA9");
  EXPECT_EQ(map->text("empty")->size(), 0u);
  EXPECT_EQ(map->u32_array_exact("eight", 2)->size(), 2u);
  EXPECT_EQ(map->f32_array("eight")->at(1), 1.875f);
  EXPECT_EQ(map->u64_array("empty")->size(), 0u);
  EXPECT_EQ(map->u8_array_exact("seven", 7)->size(), 7u);
  EXPECT_EQ(map->f64_array_exact("empty", 0)->size(), 0u);

  // A generic lambda, since the getters return results of different types.
  auto text_of = [](const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); };
  // 2^62 values of 4 or 8 bytes exceed what a 64-bit byte count holds, and the request must still
  // end as a wrong length.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  const std::pair<std::string, std::string> cases[] = {
      {text_of(map->u64_value("seven")), "section `seven` is not one value"},
      {text_of(map->u64_value("nine")), "section `nine` is not one value"},
      {text_of(map->f64_value("seven")), "section `seven` is not one value"},
      {text_of(map->text("latin1")), "section `latin1` is not UTF-8"},
      {text_of(map->f32_array("six")), "section `six` is not a whole number of values"},
      {text_of(map->u32_array("six")), "section `six` is not a whole number of values"},
      {text_of(map->f64_array("six")), "section `six` is not a whole number of values"},
      {text_of(map->u64_array("nine")), "section `nine` is not a whole number of values"},
      {text_of(map->u32_array_exact("eight", huge)), "section `eight` has the wrong length"},
      {text_of(map->u32_array_exact("eight", 1)), "section `eight` has the wrong length"},
      {text_of(map->f32_array_exact("eight", 3)), "section `eight` has the wrong length"},
      {text_of(map->f64_array_exact("eight", huge)), "section `eight` has the wrong length"},
      {text_of(map->f64_array_exact("eight", 2)), "section `eight` has the wrong length"},
      {text_of(map->u8_array_exact("seven", 8)), "section `seven` has the wrong length"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, format_error(want));

  const std::string missing = format_error("missing section `absent`");
  EXPECT_EQ(text_of(map->bytes("absent")), missing);
  EXPECT_EQ(text_of(map->text("absent")), missing);
  EXPECT_EQ(text_of(map->u64_value("absent")), missing);
  EXPECT_EQ(text_of(map->f64_value("absent")), missing);
  EXPECT_EQ(text_of(map->u8_array_exact("absent", 0)), missing);
  EXPECT_EQ(text_of(map->u32_array_exact("absent", huge)), missing);  // absence is checked first
  EXPECT_EQ(text_of(map->f32_array_exact("absent", 0)), missing);
  EXPECT_EQ(text_of(map->f64_array_exact("absent", 0)), missing);
  EXPECT_EQ(text_of(map->u32_array("absent")), missing);
  EXPECT_EQ(text_of(map->f32_array("absent")), missing);
  EXPECT_EQ(text_of(map->f64_array("absent")), missing);
  EXPECT_EQ(text_of(map->u64_array("absent")), missing);
}

Buffer compress(const Buffer& data) {
  auto f = zstd_compress(data);
  EXPECT_TRUE(f) << error_text(f);
  return *f;
}

TEST(NativeZstd, ExpansionLimit) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The limit is 4096 times the input but at least 256 MiB; the two meet at 65536 bytes, and one
  // byte more adds 4096. At 2^52 bytes the product reaches 2^64 and saturates at the maximum
  // instead of wrapping.
  EXPECT_EQ(expansion_limit(0), 268'435'456u);
  EXPECT_EQ(expansion_limit(1000), 268'435'456u);
  EXPECT_EQ(expansion_limit(65536), 268'435'456u);
  EXPECT_EQ(expansion_limit(65537), 268'439'552u);
  EXPECT_EQ(expansion_limit(100'000), 409'600'000u);
  EXPECT_EQ(expansion_limit((std::uint64_t{1} << 52) - 1), max - 4095);
  EXPECT_EQ(expansion_limit(std::uint64_t{1} << 52), max);
  EXPECT_EQ(expansion_limit(max), max);
}

TEST(NativeZstd, RawPassesUnchangedAndFramesDecode) {
  const Buffer raw = container({});
  auto same = decompress_if_zstd(raw);
  ASSERT_TRUE(same);
  // Input that is not a frame is handed back as a view of itself, without a copy.
  EXPECT_FALSE(same->is_owned());
  EXPECT_EQ(same->view().data(), raw.data());
  EXPECT_EQ(decompress_if_zstd(Buffer{0x28, 0xB5, 0x2F})->view().size(), 3u);  // too short to be a frame

  Buffer text;
  // 7 and 251 share no factor, so the pattern repeats after 251 bytes and compresses well.
  for (int i = 0; i < 5000; ++i) text.push_back(static_cast<std::uint8_t>(i * 7 % 251));
  const Buffer frame = compress(text);
  ASSERT_LT(frame.size(), text.size());
  auto back = decompress_if_zstd(frame);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(Buffer(back->view().begin(), back->view().end()), text);

  // Consecutive frames decode to the concatenation.
  Buffer two = frame;
  const Buffer second = compress(bytes("tail"));
  two.insert(two.end(), second.begin(), second.end());
  auto both = decompress_if_zstd(two);
  ASSERT_TRUE(both) << error_text(both);
  EXPECT_EQ(both->view().size(), text.size() + 4);

  // An empty frame decodes to nothing.
  auto none = decompress_if_zstd(compress({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->view().size(), 0u);
}

TEST(NativeZstd, BrokenFramesAreDecoderFailures) {
  Buffer text(3000, 'q');
  for (std::size_t i = 0; i < text.size(); i += 3) text[i] = static_cast<std::uint8_t>(i);
  const Buffer frame = compress(text);
  Buffer trailing = frame;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  // A frame short of its last byte, half a frame, the bare magic, and a whole frame followed by
  // bytes that start no new one. Once a frame has been recognised, leftover bytes are a failure
  // and are not ignored.
  const Buffer inputs[] = {
      Buffer(frame.begin(), frame.end() - 1),
      Buffer(frame.begin(), frame.begin() + frame.size() / 2),
      Buffer(frame.begin(), frame.begin() + 4),
      trailing,
  };
  for (const Buffer& in : inputs) {
    const std::string e = error_text(decompress_if_zstd(in));
    // rfind with position 0 tests for a prefix. What follows comes from the decoder, so the test
    // asks just that there is some text, not which.
    EXPECT_EQ(e.rfind("model format error: zstd: ", 0), 0u) << e;
    EXPECT_GT(e.size(), std::string("model format error: zstd: ").size());
  }
}

TEST(NativeZstd, CapAcceptsExactlyTheLimitAndRefusesOneByteMore) {
  const std::size_t limit = 268'435'456;
  Buffer zeros(limit, 0);
  const Buffer at_limit = compress(zeros);
  ASSERT_LT(at_limit.size(), 65536u);  // the floor is the cap
  {
    // The scope frees the decoded 256 MiB before the next buffers are made.
    auto out = decompress_if_zstd(at_limit);
    ASSERT_TRUE(out) << error_text(out);
    EXPECT_EQ(out->view().size(), limit);
  }
  zeros.push_back(0);
  const Buffer past = compress(zeros);
  ASSERT_LT(past.size(), 65536u);
  EXPECT_EQ(error_text(decompress_if_zstd(past)), format_error("zstd frame expands too far"));

  // Split over two frames, the cap holds for the whole output.
  Buffer half(limit / 2 + 1, 0);
  // Each frame holds 128 MiB + 1 byte and would pass by itself; together they are 2 bytes over.
  Buffer split = compress(half);
  const Buffer second = compress(half);
  split.insert(split.end(), second.begin(), second.end());
  EXPECT_EQ(error_text(decompress_if_zstd(split)), format_error("zstd frame expands too far"));
}

// One frame of `blocks` RLE blocks of 128 KiB each, every byte `value`: four
// bytes of input per block, and no content size in the frame header.
Buffer rle_frame(std::size_t blocks, std::uint8_t value) {
  Buffer out;
  append_u32(out, kZstdMagic);
  out.push_back(0x00);  // no content size, no checksum
  out.push_back(0x38);  // window of 128 KiB
  for (std::size_t i = 0; i < blocks; ++i) {
    // A block header is 24 bits, stored low byte first: bit 0 marks the last block, bits 1 and 2
    // give the type (1 is RLE), and the rest is the size. For 131072 bytes that is 0x100002, or
    // 0x100003 on the last block. The single byte after it is the one to repeat.
    const std::uint32_t header = (std::uint32_t{131072} << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
    out.insert(out.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                           static_cast<std::uint8_t>(header >> 16), value});
  }
  return out;
}

TEST(NativeZstd, GrowingOutputNeverHoldsMoreThanTheCap) {
  constexpr std::size_t kBlock = 131072;
  const Buffer bomb = rle_frame(64, 7);  // 8 MiB from 262 bytes
  // Refused: the pieces reach exactly L + 1 bytes, never more.
  for (const std::uint64_t limit : {std::uint64_t{1} << 20, (std::uint64_t{3} << 20) + 5, 64 * kBlock - 1}) {
    // The three limits fall on a block edge, inside a block and one byte before the end of the
    // content.
    std::size_t peak = 0;
    EXPECT_EQ(error_text(detail::decode_frames(bomb, limit, &peak)), format_error("zstd frame expands too far"))
        << limit;
    // One byte past the limit is the least that tells output that fits exactly from output that is
    // too long, so the decoder's buffers stop there.
    EXPECT_EQ(peak, limit + 1) << limit;
  }
  // Accepted at exactly the limit, with the content intact.
  std::size_t peak = 0;
  auto whole = detail::decode_frames(bomb, 64 * kBlock, &peak);
  ASSERT_TRUE(whole) << error_text(whole);
  EXPECT_LE(peak, 64 * kBlock + 1);
  const auto view = whole->view();
  ASSERT_EQ(view.size(), 64 * kBlock);
  EXPECT_TRUE(std::all_of(view.begin(), view.end(), [](std::uint8_t b) { return b == 7; }));

  // Content that arrives in many pieces comes out joined in order, across
  // frames too.
  Buffer text(std::size_t{6} << 20);
  // Shifts bind tighter than ^, so this is (i % 251) ^ (i >> 16). The second part changes every 64
  // KiB, so pieces joined in the wrong order would show.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i % 251 ^ i >> 16);
  Buffer two = compress(text);
  const Buffer tail = rle_frame(3, 9);
  two.insert(two.end(), tail.begin(), tail.end());
  // The limit is the exact total of both frames, 6 MiB and 3 x 128 KiB. Lowering it by one byte
  // further down turns success into a refusal, with a peak of that lower cap + 1.
  auto joined = detail::decode_frames(two, text.size() + 3 * kBlock, &peak);
  ASSERT_TRUE(joined) << error_text(joined);
  ASSERT_EQ(joined->view().size(), text.size() + 3 * kBlock);
  EXPECT_TRUE(std::equal(text.begin(), text.end(), joined->view().begin()));
  EXPECT_TRUE(std::all_of(joined->view().begin() + static_cast<std::ptrdiff_t>(text.size()), joined->view().end(),
                          [](std::uint8_t b) { return b == 9; }));
  EXPECT_EQ(error_text(detail::decode_frames(two, text.size() + 3 * kBlock - 1, &peak)),
            format_error("zstd frame expands too far"));
  EXPECT_EQ(peak, text.size() + 3 * kBlock);
}

TEST(NativeZstd, WriterCompressesAndKeepsHugeCompressibleContainersRaw) {
  SectionList list;
  push_section_u32(list, "a", std::vector<std::uint32_t>(4096, 7));
  auto written = write_compressed_container(kMagic, 3, std::move(list));
  ASSERT_TRUE(written) << error_text(written);
  EXPECT_TRUE(is_zstd_frame(*written));
  auto raw = decompress_if_zstd(*written);
  ASSERT_TRUE(raw);
  // 17 fixed bytes, 1 for the name, 10 for the rest of the entry and 16384 of payload make 16412.
  EXPECT_EQ(raw->view().size(), 17u + 1 + 10 + 4 * 4096);
  EXPECT_TRUE(open_container(raw->view(), kMagic, 3, kLabel));

  // More than 256 MiB that compresses far better than 4096:1 stays raw, and
  // reads like a frame would.
  SectionList big;
  // A frame of this would expand past the cap and be refused on reading, so the writer stores the
  // container raw. Readers need no special case, because raw input passes through
  // decompress_if_zstd.
  big.push_back({"a", kRequired, Buffer(std::size_t{257} << 20, 0)});
  auto stored = write_compressed_container(kMagic, 3, std::move(big));
  ASSERT_TRUE(stored) << error_text(stored);
  EXPECT_FALSE(is_zstd_frame(*stored));
  EXPECT_EQ(stored->size(), 17u + 1 + 10 + (std::size_t{257} << 20));
  auto passed = decompress_if_zstd(*stored);
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->is_owned());
  EXPECT_TRUE(open_container(passed->view(), kMagic, 3, kLabel));
}

}  // namespace
}  // namespace tarnvelde::model::native

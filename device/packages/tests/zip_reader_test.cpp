// The zip reader against hand-made zips (every refusal, with declared counts
// and sizes rather than written gigabytes), against zips made by Info-ZIP
// zip, Python's zipfile and libzip's ziptool (built by make_zips.py), and in
// a process of its own where zlib cannot be loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/core/log.h"
#include "device/core/system_paths.h"
#include "device/core/tests/test_again.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/tests/zip_maker.h"
#include "device/packages/zip_reader.h"

// Hand-made entries name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;
using vorn::ZipEntry;
using vorn::ZipReader;
using ziptest::build;
using ziptest::crcOf;
using ziptest::Item;
using ziptest::Layout;
using ziptest::one;
using ziptest::put16;
using ziptest::put32;
using ziptest::put64;

// The build supplies the folder as a macro. It is joined with an explicit slash wherever it is
// used.
const std::string kFixtures = ZIP_FIXTURES;

// Overwrites four bytes in place, least significant first. The length stays the same, so every
// offset stored elsewhere in the zip remains valid. Bits of `v` above 32 are dropped, and `at + 3`
// must lie inside the string, as nothing here checks it.
void set32(std::string& bytes, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The first central header, for edits the builder does not offer.
std::size_t centralAt(const std::string& zip) { return zip.find(std::string("PK\x01\x02", 4)); }

// A missing fixture is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty string, so later failures in the same
// test may only follow from this one.
std::string fixture(const std::string& name) {
    std::string bytes = readText(kFixtures + "/" + name);
    EXPECT_FALSE(bytes.empty()) << "missing fixture " << name;
    return bytes;
}

// ---------------------------------------------------------------- open

struct OpenCase {
    const char* label;
    // Called only when the case runs, so the larger zips are built one after another and not all
    // held in memory together.
    std::function<std::string()> bytes;
    const char* error;  // "" when the zip opens
    // Compared only when `error` is empty, so refused cases leave it at 0.
    std::size_t entries = 0;
};

// Writes 22 bytes: signature 4, disk numbers 4, two counts of 2, directory size 4, directory
// offset 4, comment length 2. Nothing is checked against real content, so a case can declare
// whatever it wants refused.
std::string endRecordOnly(std::uint16_t count, std::uint32_t directorySize, std::uint32_t directoryOffset) {
    std::string zip;
    put32(zip, 0x06054b50);
    // One 32-bit zero covers two 16-bit fields: this disk's number and the number of the disk
    // where the directory starts.
    put32(zip, 0);
    // The count is written twice, for this disk and for the whole zip. The reader refuses a zip
    // where the two differ, so they must stay equal here.
    put16(zip, count);
    put16(zip, count);
    put32(zip, directorySize);
    put32(zip, directoryOffset);
    put16(zip, 0);
    return zip;
}

// Many cases patch a finished zip by offsets from its end. Without a comment the end record starts
// at size - 22, and a zip64 locator takes the 20 bytes before that. Inside a central header, 20 is
// the compressed size, 28 the name length and 42 the local header offset, with the name starting
// at 46.
std::vector<OpenCase> openCases() {
    return {
        {"a 22-byte end record alone", [] { return endRecordOnly(0, 0, 0); }, "", 0},
        {"21 bytes", [] { return endRecordOnly(0, 0, 0).substr(1); }, "not a zip file (too small)"},
        {"an empty file", [] { return std::string(); }, "not a zip file (too small)"},
        {"no end record", [] { return std::string(5000, 'x'); }, "not a zip file (no end record)"},
        {"a 65535-byte comment",
         [] {
             // 65535 is the most a 16-bit comment length can count. It puts the end record 22 +
             // 65535 = 65557 bytes from the end of the file, the farthest place it may start.
             Layout l = one(Item{});
             l.comment = std::string(65535, 'c');
             return build(l);
         },
         "", 1},
        {"an end record 65558 bytes from the end",
         [] {
             Layout l = one(Item{});
             // 22 + 65536 = 65558, one byte farther than the longest comment could push the end
             // record, so it must not be found.
             l.trailing = std::string(65536, 'j');
             return build(l);
         },
         "not a zip file (no end record)"},
        {"bytes after the end record that its comment does not count",
         [] {
             Layout l = one(Item{});
             // The end record starts 65557 bytes from the end, just within reach, while its own
             // comment length says 0. The zip must still open with its entry.
             l.trailing = std::string(65535, 'j');
             return build(l);
         },
         "", 1},
        {"the end record nearest the end wins",
         [] {
             // A fake end record in the comment, 22 bytes from the end, claiming entries.
             Layout l = one(Item{});
             // This outer end record counts one entry and the fake one counts none, so the
             // expected 0 entries tell which of the two was taken.
             std::string zip = build(l);
             // The last two bytes of the zip are its comment length. They are replaced by 0x16 =
             // 22, the size of the end record that follows, so both records are well formed and
             // each one ends exactly at the end of the file.
             return zip.substr(0, zip.size() - 2) + std::string("\x16\x00", 2) + endRecordOnly(0, 0, 0);
         },
         "", 0},
        {"0xFFFF entries without a locator", [] { return std::string(40, 'x') + endRecordOnly(0xFFFF, 0, 0); },
         "zip64 locator missing"},
        {"a directory size of all ones without a locator",
         [] { return endRecordOnly(1, 0xFFFFFFFFu, 0); }, "zip64 locator missing"},
        {"a locator outside the file",
         [] {
             // Without items the zip is 56 bytes of zip64 end record, 20 of locator and 22 of end
             // record, 98 in all.
             Layout l;
             l.zip64End = true;
             std::string zip = build(l);
             // Byte 8 of the locator holds the zip64 end record's offset. Setting its low four
             // bytes is enough, as the high four are already zero in so small a file.
             set32(zip, zip.size() - 22 - 20 + 8, 1000000);
             return zip;
         },
         "bad zip64 end record"},
        {"a locator pointing at other bytes",
         [] {
             Layout l = one(Item{});
             l.zip64End = true;
             std::string zip = build(l);
             // Offset 0 is inside the file, so a range check alone passes. The refusal has to come
             // from what is found there.
             set32(zip, zip.size() - 22 - 20 + 8, 0);  // the local header
             return zip;
         },
         "bad zip64 end record"},
        {"a zip64 count of 200001",
         [] {
             Layout l;
             l.zip64End = true;
             // Only the count is declared, the directory is empty. The next case opens with 200000
             // entries, so the two together pin the limit to the exact number.
             l.count = 200001;
             return build(l);
         },
         "corrupt zip directory"},
        {"200000 entries through the zip64 end record",
         [] {
             Layout l;
             l.fillers = 200000;
             // Empty names keep the zip small: each filler costs 30 bytes of local header and 46
             // of central header. The directory is then 9200000 bytes, well under the 32 MiB limit
             // that another test checks. Equal names are no reason for `open` to refuse.
             l.fillerName = [](std::uint64_t) { return std::string(); };
             // 200000 does not fit the 16-bit count of the plain end record, so the zip64 record
             // has to carry it.
             l.zip64End = true;
             return build(l);
         },
         "", 200000},
        // With a locator, readers take the zip64 record: the plain values must agree.
        {"zip64 end records beside plain values that agree",
         [] {
             Layout l;
             l.items = {Item{.name = "a"}, Item{.name = "b"}, Item{.name = "c"}};
             l.zip64End = true;
             std::string zip = build(l);
             // All three headers are walked, so the plain record gets count 3, the directory's
             // full size of 3 * 47 = 141 bytes and its real offset, the same as in the zip64
             // record.
             ziptest::setPlainEndRecord(zip, 3);
             return zip;
         },
         "", 3},
        {"zip64 end records beside a plain count of fewer entries",
         [] {
             Layout l;
             l.items = {Item{.name = "a"}, Item{.name = "b"}, Item{.name = "c"}};
             l.zip64End = true;
             std::string zip = build(l);
             // The plain record now describes a directory of 2 entries and 94 bytes, the zip64
             // record one of 3 entries and 141 bytes. Each is consistent in itself, and two
             // readers could list different files from one zip.
             ziptest::setPlainEndRecord(zip, 2);
             return zip;
         },
         "corrupt zip directory"},
        {"a zip64 end record apart from its locator",
         [] {
             Layout l = one(Item{});
             l.zip64End = true;
             std::string zip = build(l);
             // The insertion point is the start of the locator, so the zip64 end record stays
             // where the locator says it is. Only the four bytes now between the two are wrong.
             zip.insert(zip.size() - 22 - 20, "gap!");
             return zip;
         },
         "bad zip64 end record"},
        {"zip64 end record with entries",
         [] {
             Layout l;
             // 7 is 1 + 2 + 4: size, compressed size and offset of "b" all go through the zip64
             // extra field, while "a" keeps its plain 32-bit fields.
             l.items = {Item{.name = "a"}, Item{.name = "b", .zip64 = 7}};
             l.zip64End = true;
             return build(l);
         },
         "", 2},
        {"a directory running past the end of the file",
         [] { return std::string(100, 'x') + endRecordOnly(1, 50, 80); }, "corrupt zip directory"},
        {"a directory larger than the file", [] { return endRecordOnly(1, 23, 0); }, "corrupt zip directory"},
        {"count 0 with a directory", [] { return std::string(46, 'x') + endRecordOnly(0, 46, 0); }, "", 0},
        {"fewer headers than counted",
         [] {
             Layout l = one(Item{});
             // The directory holds one header of 46 + 13 = 59 bytes, so the second counted header
             // would start right at its end.
             l.count = 2;
             return build(l);
         },
         "corrupt zip directory entry"},
        // What a reader walking the whole directory would see, this one must see too.
        {"more headers than counted",
         [] {
             Layout l;
             l.items = {Item{.name = "a"}, Item{.name = "b"}, Item{.name = "c"}};
             // The declared directory size still covers all three headers, so bytes remain after
             // the second one has been read.
             l.count = 2;
             return build(l);
         },
         "corrupt zip directory"},
        {"65539 headers counted as 3",
         [] {
             Layout l;
             // 65539 is 65536 + 3, so a 16-bit count that wrapped around would hold exactly the 3
             // declared below.
             l.fillers = 65539;
             l.fillerName = [](std::uint64_t i) { return "f/" + std::to_string(i); };
             l.count = 3;
             return build(l);
         },
         "corrupt zip directory"},
        {"bytes after the last header",
         [] {
             std::string zip = build(one(Item{}));
             // Where the end record starts, which is also the end of the directory. Inserting here
             // pushes the end record back and leaves every stored offset right.
             const std::size_t end = zip.size() - 22;
             zip.insert(end, "junk");
             // Byte 12 of the end record is the directory size. It grows from 59 to 63 so that the
             // junk counts as part of the directory; otherwise it would only be a gap before the
             // end record.
             set32(zip, zip.size() - 22 + 12, zip.size() - 22 - centralAt(zip));
             return zip;
         },
         "corrupt zip directory"},
        {"an entry count of this disk other than the total",
         [] {
             std::string zip = build(one(Item{}));
             // Byte 8 is the low byte of the count for this disk. The total at byte 10 stays 1.
             zip[zip.size() - 22 + 8] = 2;
             return zip;
         },
         "corrupt zip directory"},
        {"a zip64 entry count of this disk other than the total",
         [] {
             Layout l = one(Item{});
             l.zip64End = true;
             std::string zip = build(l);
             // Byte 24 of the zip64 end record, after 4 + 8 + 2 + 2 + 4 + 4 bytes, begins the
             // count for this disk. The total at byte 32 stays 1.
             zip[zip.find(std::string("PK\x06\x06", 4)) + 24] = 2;
             return zip;
         },
         "corrupt zip directory"},
        // Entries' local headers and data may not overlap each other or the directory.
        {"two entries sharing one local header",
         [] {
             Layout l;
             l.items = {Item{.name = "a"}, Item{.name = "b"}};
             std::string zip = build(l);
             // Searching from the end finds the header of "b". Its local header offset becomes 0,
             // where the local header of "a" lies.
             set32(zip, zip.rfind(std::string("PK\x01\x02", 4)) + 42, 0);
             return zip;
         },
         "corrupt zip directory entry a"},
        {"data running into the next local header",
         [] {
             Layout l;
             // The default content has 17 bytes, so a declared 18 reaches exactly one byte into
             // the local header of "b".
             l.items = {Item{.name = "a", .compressedSize = 18}, Item{.name = "b"}};
             return build(l);
         },
         "corrupt zip directory entry a"},
        {"data running into the directory",
         [] {
             Layout l;
             // The same single byte too many, but on the last entry, where the directory comes
             // next.
             l.items = {Item{.name = "a"}, Item{.name = "b", .compressedSize = 18}};
             return build(l);
         },
         "corrupt zip directory entry b"},
        {"a local header inside the directory",
         [] {
             std::string zip = build(one(Item{}));
             // The header's offset points at the header itself: inside the file, but not in front
             // of the directory.
             set32(zip, centralAt(zip) + 42, centralAt(zip));
             return zip;
         },
         "corrupt zip directory entry presets/a.txt"},
        {"a local header cut by the end of the file",
         [] {
             // The offset points 20 bytes before the end record's end.
             std::string zip = build(one(Item{}));
             // Only 20 bytes are left from there to the end of the file, and a local header needs
             // 30.
             set32(zip, centralAt(zip) + 42, zip.size() - 20);
             return zip;
         },
         "corrupt zip directory entry presets/a.txt"},
        {"compressed bytes past the end of the file",
         [] {
             std::string zip = build(one(Item{}));
             // The data starts after a 30-byte local header and the 13 bytes of "presets/a.txt".
             // The local extra field is empty.
             const std::uint64_t data = 30 + 13;
             // One byte more than the file holds from the start of the data, the smallest size
             // that is out of range.
             set32(zip, centralAt(zip) + 20, zip.size() - data + 1);
             return zip;
         },
         "corrupt zip directory entry presets/a.txt"},
        {"entries quoting the next one's local header",
         [] { return ziptest::quotingBomb({Item{}}, "q/", 3, 100000); }, "corrupt zip directory entry q/bomb00.bin"},
        {"a quoting bomb of 30 entries unpacking to 1.5 GB",
         [] { return ziptest::quotingBomb({}, "", 30, 50u << 20); }, "corrupt zip directory entry bomb00.bin"},
        {"a wrong central signature",
         [] {
             std::string zip = build(one(Item{}));
             // Changes the last signature byte from 2 to 9. The reader has not got a name at this
             // point, so the expected text ends without one.
             zip[centralAt(zip) + 3] = 9;
             return zip;
         },
         "corrupt zip directory entry"},
        {"a name running past the directory",
         [] {
             std::string zip = build(one(Item{}));
             // The low byte of the name length goes from 13 to 60. The header would need 46 + 60 =
             // 106 bytes of a directory that has 59.
             zip[centralAt(zip) + 28] = 60;
             return zip;
         },
         "corrupt zip directory entry"},
        {"a compressed size beyond the file",
         [] { return build(one(Item{.compressedSize = 1000000})); },
         "corrupt zip directory entry presets/a.txt"},
        {"a local header offset beyond the file",
         [] {
             std::string zip = build(one(Item{}));
             set32(zip, centralAt(zip) + 42, 1000000);
             return zip;
         },
         "corrupt zip directory entry presets/a.txt"},
        {"a zip64 compressed size beyond the file",
         [] {
             std::string zip = build(one(Item{.zip64 = 7}));
             // The zip64 extra field follows the 46 fixed bytes and the 13-byte name.
             const std::size_t extra = centralAt(zip) + 46 + 13;
             // Skips the field's 4-byte head and the 8-byte size, then takes the last byte of the
             // next value. The compressed size becomes 17 + 2^56, which fits 64 bits but no real
             // file.
             zip[extra + 4 + 8 + 7] = 1;  // high byte of the compressed size
             return zip;
         },
         "corrupt zip directory entry presets/a.txt"},
    };
}

// Each case gets its own file, reader and error string, so nothing left from one case can make the
// next one pass. The label in every message tells which case failed.
TEST(ZipOpen, Cases) {
    TempDir dir;
    int n = 0;
    for (const OpenCase& c : openCases()) {
        const std::string path = dir / ("case" + std::to_string(n++) + ".zip");
        writeText(path, c.bytes());
        ZipReader zip;
        std::string error;
        const bool opened = zip.open(path, error);
        if (*c.error) {
            EXPECT_FALSE(opened) << c.label;
            EXPECT_EQ(error, c.error) << c.label;
        } else {
            EXPECT_TRUE(opened) << c.label << ": " << error;
            // Success must leave the error text untouched, not just return true.
            EXPECT_EQ(error, "") << c.label;
            EXPECT_EQ(zip.entries.size(), c.entries) << c.label;
        }
    }
}

TEST(ZipOpen, MissingFileAndFolder) {
    TempDir dir;
    std::string error;
    ZipReader missing;
    EXPECT_FALSE(missing.open(dir / "none.zip", error));
    EXPECT_EQ(error, "cannot open " + (dir / "none.zip"));
    ZipReader folder;
    // On Linux a folder can be opened for reading like a file, so this refusal takes more than a
    // failed open call. The message is the same as for a missing file.
    EXPECT_FALSE(folder.open(dir.path(), error));
    EXPECT_EQ(error, "cannot open " + dir.path());
}

// Declared sizes only: a sparse file past 32 MiB holds nothing but an end record.
TEST(ZipOpen, DirectoryOver32MiBIsRefusedWithoutReadingIt) {
    TempDir dir;
    const std::string path = dir / "sparse.zip";
    // One byte over the limit. With offset 0 the directory ends exactly where the end record is
    // written, so its bounds are consistent and only its size is left to refuse.
    const std::uint64_t directory = (32u << 20) + 1;
    const std::string end = endRecordOnly(1, static_cast<std::uint32_t>(directory), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing past the end of an empty file leaves a hole before the data, so the 32 MiB take next
    // to no disk space.
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(directory)), static_cast<ssize_t>(end.size()));
    ::close(fd);
    ZipReader zip;
    std::string error;
    EXPECT_FALSE(zip.open(path, error));
    EXPECT_EQ(error, "zip directory too large");
}

// An entry whose local header lies past 4 GiB, in a sparse file: offsets and
// sizes stay 64-bit on every CPU, 32-bit ARM included.
TEST(ZipOpen, EntryPastFourGiBInASparseFile) {
    TempDir dir;
    const std::string path = dir / "far.zip";
    // The low 32 bits of this offset are 1 GiB + 3. An offset cut to 32 bits would land in the
    // hole and read zeros, not the header.
    const std::uint64_t local = (5ull << 30) + 3;
    const std::string name = "far/data.bin";
    const std::string content = "bytes stored past the 32-bit range\n";
    std::string head;
    put32(head, 0x04034b50);
    // Version 4.5, the one that brought zip64 to the format.
    put16(head, 45);
    put16(head, 0);
    put16(head, 0);
    put32(head, 0);
    put32(head, crcOf(content));
    put32(head, content.size());
    put32(head, content.size());
    put16(head, name.size());
    put16(head, 0);
    head += name + content;

    // The directory follows the only entry directly, so this offset too is beyond 32 bits.
    const std::uint64_t directoryAt = local + head.size();
    std::string tail;
    put32(tail, 0x02014b50);
    put16(tail, 0x031e);
    put16(tail, 45);
    put16(tail, 0);
    put16(tail, 0);
    put32(tail, 0);
    put32(tail, crcOf(content));
    put32(tail, content.size());
    put32(tail, content.size());
    put16(tail, name.size());
    // The extra field takes 12 bytes: id 2, length 2 and one 8-byte value.
    put16(tail, 12);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, 0);
    put32(tail, 0100644u << 16);
    // All ones says that the offset is in the zip64 extra field. The two sizes above are real
    // values, so the field holds the offset alone.
    put32(tail, 0xFFFFFFFFu);
    tail += name;
    put16(tail, 1);
    put16(tail, 8);
    put64(tail, local);
    // Both values must be taken here, while `tail` holds the directory and nothing else. After the
    // next lines it also contains the end records.
    const std::uint64_t directorySize = tail.size();
    const std::uint64_t zip64End = directoryAt + tail.size();
    put32(tail, 0x06064b50);
    // The record's size without its first 12 bytes, the signature and this field: 56 - 12 = 44.
    put64(tail, 44);
    put16(tail, 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, 1);
    put64(tail, 1);
    put64(tail, directorySize);
    put64(tail, directoryAt);
    put32(tail, 0x07064b50);
    put32(tail, 0);
    // The locator stores an offset in the whole file, not in `tail`, which is why `directoryAt`
    // was added to it.
    put64(tail, zip64End);
    put32(tail, 1);
    // Count, size and offset are all markers, so the reader has to go through the locator to find
    // any of them.
    tail += endRecordOnly(0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu);

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The second write is tried only if the first one went through in full. The result is kept in
    // a variable so that the file is closed before the test may be skipped.
    const bool written =
        ::pwrite(fd, head.data(), head.size(), static_cast<off_t>(local)) == static_cast<ssize_t>(head.size()) &&
        ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(directoryAt)) == static_cast<ssize_t>(tail.size());
    ::close(fd);
    // A file system that refuses such a file says nothing about the reader, so this is a skip and
    // not a failure.
    if (!written) GTEST_SKIP() << "this file system takes no sparse file past 4 GiB";

    ZipReader zip;
    std::string error;
    ASSERT_TRUE(zip.open(path, error)) << error;
    EXPECT_EQ(zip.size, directoryAt + tail.size());
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].name, name);
    EXPECT_EQ(zip.entries[0].localHeaderOffset, local);
    std::uint64_t data = 0;
    ASSERT_TRUE(zip.dataOffset(zip.entries[0], data, error)) << error;
    // The data offset comes from the local header: 30 fixed bytes and the 12 of the name, with no
    // extra field.
    EXPECT_EQ(data, local + 30 + name.size());
    std::string bytes;
    ASSERT_TRUE(zip.readEntry(zip.entries[0], bytes, error, 1024)) << error;
    EXPECT_EQ(bytes, content);
    ASSERT_TRUE(zip.extractTo(zip.entries[0], dir / "out", error)) << error;
    EXPECT_EQ(readText(dir / "out"), content);
}

// Shows that the zip64 values are found by the field's id and then read in order, taking only
// those whose 32-bit field is a marker. With fixed positions, the offset of "b" would be taken for
// its size.
TEST(ZipOpen, EntryFieldsComeFromTheCentralDirectory) {
    TempDir dir;
    Layout l;
    // An unknown extra field ahead of the zip64 one. The second entry keeps
    // its 32-bit sizes, so its zip64 field holds the offset alone, first; its
    // local header carries zeros (data descriptor).
    l.items = {Item{.name = "a", .content = "alpha", .zip64 = 7,
                    .extraBefore = std::string("UT\x05\x00\x01\x02\x03\x04\x05", 9)},
               Item{.name = "b/", .content = "", .flags = 8, .zip64 = 4}};
    writeText(dir / "f.zip", build(l));

    ZipReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(dir / "f.zip", error)) << error;
    ASSERT_EQ(reader.entries.size(), 2u);
    const ZipEntry& a = reader.entries[0];
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.compressedSize, 5u);
    // The offset went through the zip64 field, so 0 here is a value read from there and not the
    // marker 0xFFFFFFFF.
    EXPECT_EQ(a.localHeaderOffset, 0u);
    EXPECT_EQ(a.crc32, crcOf("alpha"));
    EXPECT_EQ(a.method, 0);
    EXPECT_EQ(a.externalAttributes >> 16, 0100644u);
    const ZipEntry& b = reader.entries[1];
    // "a" takes 30 bytes of local header, 1 of name and 5 of content. Its extra fields are in the
    // central header only and do not move "b".
    const std::uint64_t offsetOfB = 30 + 1 + 5;
    EXPECT_EQ(b.name, "b/");
    EXPECT_EQ(b.flags, 8);
    EXPECT_EQ(b.localHeaderOffset, offsetOfB);
    std::uint64_t data = 0;
    EXPECT_TRUE(reader.dataOffset(b, data, error)) << error;
    EXPECT_EQ(data, offsetOfB + 30 + 2);
    // Starts with old text to show that reading an empty entry clears the string. The limit of 0
    // allows an entry of size 0.
    std::string bytes = "old";
    EXPECT_TRUE(reader.readEntry(b, bytes, error, 0)) << error;
    EXPECT_EQ(bytes, "");
}

// ---------------------------------------------------------------- reading

struct ReadCase {
    const char* label;
    std::function<std::string()> bytes;  // a zip whose first entry is read
    // Expected from both `extractTo` and `readEntry`, which must fail with the same text.
    std::string error;                    // "" when it reads back as `content`
    // For a refused case it matters only if `wholeFileWritten` is set; otherwise it is not
    // compared.
    std::string content = "";
    bool wholeFileWritten = false;        // the destination holds every byte before the refusal
};

std::string pattern() { return fixture("raw/pattern.bin"); }
// The raw deflate stream that unpacks to `pattern()`. The two fixtures must be made together, or
// each deflated case fails.
std::string patternDeflate() { return fixture("raw/pattern.deflate"); }

// A correct deflated entry. CRC and size follow from `content` and the compressed size from
// `stored`, so a case that replaces one of them has exactly one thing wrong.
Item deflated(std::string name = "samples/kit.txt") {
    return Item{.name = std::move(name), .content = pattern(), .stored = patternDeflate(), .method = 8};
}

// Each zip here must pass `open`, as the test asserts that first. Faults that `open` already
// refuses belong in `openCases`.
std::vector<ReadCase> readCases() {
    const std::string p = pattern();
    return {
        {"stored", [] { return build(one(Item{})); }, "", "some preset text\n"},
        {"stored, empty", [] { return build(one(Item{.content = ""})); }, "", ""},
        {"deflated", [] { return build(one(deflated())); }, "", p},
        {"deflated, empty stream", [] { return build(one(Item{.content = "", .stored = std::string("\x03\x00", 2), .method = 8})); }, "", ""},
        {"deflated with bytes after the stream end",
         [] {
             Item i = deflated();
             // The compressed size follows the longer `stored`, so the junk counts as entry data.
             // The reader has to stop where the stream ends and not treat the rest as an error.
             i.stored = patternDeflate() + "trailing junk";
             return build(one(i));
         },
         "", p},
        {"zip64 sizes and offset", [] { return build(one(Item{.zip64 = 7})); }, "", "some preset text\n"},
        {"data descriptor with zeros in the local header",
         [] {
             Item i = deflated();
             // Bit 3 makes `build` write zeros for CRC and sizes in the local header and put the
             // real ones after the data. Reading works only with the central directory's values.
             i.flags = 8;
             return build(one(i));
         },
         "", p},
        {"second entry",
         [] {
             Layout l;
             l.items = {Item{.name = "skip"}, Item{.name = "b", .content = "bravo"}};
             std::string zip = build(l);
             // The first central header is cut out so that "b" is read first.
             const std::size_t first = centralAt(zip);
             // The header of "skip" is 46 bytes and a 4-byte name. It lies behind both entries'
             // data, so the local header offset of "b" stays right.
             zip.erase(first, 46 + 4);
             // The directory size must shrink to the one header left, 46 + 1 bytes, or `open`
             // would refuse the zip.
             set32(zip, zip.size() - 22 + 12, 46 + 1);
             set32(zip, zip.size() - 22 + 16, first);
             // Both counts go from 2 to 1 together, since `open` refuses counts that differ.
             zip[zip.size() - 22 + 8] = 1;
             zip[zip.size() - 22 + 10] = 1;
             return zip;
         },
         "", "bravo"},
        {"one changed local name byte", [] { return build(one(Item{.localName = "presets/b.txt"})); },
         "zip headers disagree about presets/a.txt"},
        {"a longer local name", [] { return build(one(Item{.localName = "presets/a.txt2"})); },
         "zip headers disagree about presets/a.txt"},
        {"a wrong local signature",
         [] {
             std::string zip = build(one(Item{}));
             // Offset 0 is the first local header. `open` accepts the zip all the same, so this
             // shows up only when the entry is read.
             zip[2] = 7;
             return zip;
         },
         "bad local header for presets/a.txt"},
        {"a local extra field running past the end of the file",
         [] {
             std::string zip = build(one(Item{}));
             // Bytes 28 and 29 are the local extra field's length. At 65535 the data would start
             // past the end of this small file.
             zip[28] = zip[29] = '\xff';
             return zip;
         },
         "truncated entry presets/a.txt"},
        {"a local extra field running into the directory",
         [] {
             std::string zip = build(one(Item{}));
             // An extra length of 1 moves the data start by one byte, so the 17 bytes of data end
             // one byte inside the directory. The central header alone looks right, so only the
             // read can find it.
             zip[28] = 1;
             return zip;
         },
         "corrupt zip directory entry presets/a.txt"},
        {"a local extra field running into the next entry",
         [] {
             Layout l;
             l.items = {Item{}, Item{.name = "b"}};
             std::string zip = build(l);
             // The same shift of one byte, here into the local header of "b".
             zip[28] = 1;
             return zip;
         },
         "corrupt zip directory entry presets/a.txt"},
        {"a local method other than the directory's", [] { return build(one(Item{.localMethod = 8})); },
         "zip headers disagree about presets/a.txt"},
        {"a deflated entry stored by its local header",
         [] {
             Item i = deflated();
             // If the local method were followed, the deflate stream itself would come out as the
             // file's content.
             i.localMethod = 0;
             return build(one(i));
         },
         "zip headers disagree about samples/kit.txt"},
        {"a local encryption bit", [] { return build(one(Item{.localFlags = 1})); },
         "zip headers disagree about presets/a.txt"},
        {"other local flag bits", [] { return build(one(Item{.localFlags = 0x0802})); }, "", "some preset text\n"},
        {"an altered stored CRC", [] { return build(one(Item{.crc = crcOf("something else")})); },
         "checksum (CRC) mismatch in presets/a.txt", "some preset text\n", true},
        {"an altered deflated CRC",
         [] {
             Item i = deflated();
             // The data and its size are right, so the mismatch can be known only after the last
             // byte. By then the destination holds all of it, as the last field of this case says.
             i.crc = 1234;
             return build(one(i));
         },
         "checksum (CRC) mismatch in samples/kit.txt", p, true},
        {"stored, more bytes than its size", [] { return build(one(Item{.size = 16})); },
         "write error or size mismatch in presets/a.txt"},
        {"stored, fewer bytes than its size", [] { return build(one(Item{.size = 18})); },
         "size mismatch in presets/a.txt"},
        {"a cut deflate stream",
         [] {
             Item i = deflated();
             // The compressed size is that of the half, so the entry lies within its bounds and
             // the input simply runs out before the stream ends.
             i.stored = patternDeflate().substr(0, patternDeflate().size() / 2);
             return build(one(i));
         },
         "truncated data in samples/kit.txt"},
        {"a deflate stream inflating past its size",
         [] {
             Item i = deflated();
             // One byte less than the stream unpacks to, so the output goes over the declared size
             // at its very last byte.
             i.size = pattern().size() - 1;
             return build(one(i));
         },
         "write error or size mismatch in samples/kit.txt"},
        {"a deflate stream ending early",
         [] {
             Item i = deflated();
             // The stream ends properly, but one byte short of the declared size.
             i.size = pattern().size() + 1;
             return build(one(i));
         },
         "size mismatch in samples/kit.txt"},
        {"not a deflate stream", [] { return build(one(Item{.stored = std::string(40, '\xff'), .method = 8})); },
         "corrupt data in presets/a.txt (zlib -3)"},
        {"encrypted", [] { return build(one(Item{.flags = 1})); }, "encrypted entry presets/a.txt"},
        {"another compression method", [] { return build(one(Item{.method = 12})); },
         "unsupported compression 12 in presets/a.txt"},
    };
}

TEST(ZipRead, CasesIntoFileAndMemory) {
    TempDir dir;
    int n = 0;
    for (const ReadCase& c : readCases()) {
        const std::string path = dir / ("case" + std::to_string(n) + ".zip");
        // The number goes up here, after the zip's path has used it, so both files of a case carry
        // the same one.
        const std::string out = dir / ("out" + std::to_string(n++));
        writeText(path, c.bytes());
        ZipReader zip;
        std::string error;
        ASSERT_TRUE(zip.open(path, error)) << c.label << ": " << error;
        ASSERT_FALSE(zip.entries.empty()) << c.label;
        const ZipEntry& entry = zip.entries[0];

        // Each way of reading has its own error string, so a message left by the first cannot
        // stand in for a missing one from the second.
        std::string fileError;
        const bool written = zip.extractTo(entry, out, fileError);
        std::string bytes;
        std::string memoryError;
        // The limit is set high to keep it out of play; `LimitIsCheckedBeforeAnyData` tests it.
        const bool read = zip.readEntry(entry, bytes, memoryError, 1u << 30);
        if (c.error.empty()) {
            EXPECT_TRUE(written) << c.label << ": " << fileError;
            EXPECT_TRUE(read) << c.label << ": " << memoryError;
            EXPECT_EQ(readText(out), c.content) << c.label;
            EXPECT_EQ(bytes, c.content) << c.label;
            EXPECT_EQ(fileError, "") << c.label;
        } else {
            EXPECT_FALSE(written) << c.label;
            EXPECT_FALSE(read) << c.label;
            EXPECT_EQ(fileError, c.error) << c.label;
            EXPECT_EQ(memoryError, c.error) << c.label;
            // A failed `extractTo` does not take back what it wrote, so callers must not use the
            // destination after a refusal.
            if (c.wholeFileWritten) {
                EXPECT_EQ(readText(out), c.content) << c.label;
            }
        }
    }
}

TEST(ZipRead, LimitIsCheckedBeforeAnyData) {
    TempDir dir;
    // A broken local header would be found by any read of the data.
    std::string zip = build(one(Item{.name = "plugin.json", .content = std::string(1000, 'j')}));
    writeText(dir / "a.zip", zip);
    // Spoils the local header's signature. `open` does not look at it, so broken.zip still opens
    // below.
    zip[0] = 'X';
    writeText(dir / "broken.zip", zip);

    ZipReader good;
    std::string error;
    ASSERT_TRUE(good.open(dir / "a.zip", error)) << error;
    std::string bytes = "old";
    EXPECT_FALSE(good.readEntry(good.entries[0], bytes, error, 999));
    EXPECT_EQ(error, "plugin.json is too large");
    // A refusal clears the string too, so no old content is left to be mistaken for the entry.
    EXPECT_EQ(bytes, "");
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
    EXPECT_TRUE(good.readEntry(good.entries[0], bytes, error, 1000)) << error;
    EXPECT_EQ(bytes, std::string(1000, 'j'));

    ZipReader broken;
    ASSERT_TRUE(broken.open(dir / "broken.zip", error)) << error;
    EXPECT_FALSE(broken.readEntry(broken.entries[0], bytes, error, 999));
    // Getting the size message and not the one about a bad local header proves that the limit is
    // checked first.
    EXPECT_EQ(error, "plugin.json is too large");
}

TEST(ZipRead, DestinationThatCannotBeCreated) {
    TempDir dir;
    writeText(dir / "a.zip", build(one(Item{})));
    ZipReader zip;
    std::string error;
    ASSERT_TRUE(zip.open(dir / "a.zip", error)) << error;
    // The folders above the file do not exist. `extractTo` is expected to fail and not to create
    // them.
    const std::string target = dir / "no/such/folder/a.txt";
    EXPECT_FALSE(zip.extractTo(zip.entries[0], target, error));
    EXPECT_EQ(error, "cannot create " + target);
}

// The destination is a FIFO with a one-page buffer: the reader side sets the
// flag after the first 64 KiB and counts what still arrives.
void expectCancelWithinOneChunk(const std::string& zipBytes, std::uint64_t entrySize) {
    TempDir dir;
    writeText(dir / "big.zip", zipBytes);
    ZipReader zip;
    std::string error;
    ASSERT_TRUE(zip.open(dir / "big.zip", error)) << error;
    ASSERT_EQ(zip.entries[0].size, entrySize);
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK, opening the read end would wait for a writer, and none exists yet.
    const int in = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    ::fcntl(in, F_SETPIPE_SZ, 4096);
    // Asks for the real capacity, as the kernel may round the requested size up or refuse it. The
    // bound at the end depends on this number.
    int capacity = ::fcntl(in, F_GETPIPE_SZ);
    if (capacity <= 0) capacity = 65536;
    ::fcntl(in, F_SETFL, 0);
    // Our own writer end keeps reads from seeing an end of file before the
    // reader under test has opened the FIFO; it goes with the first bytes.
    int holder = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing works only while a read end is open, so `in` has to come
    // first.
    ASSERT_GE(holder, 0);

    std::atomic<bool> cancel{false};
    // A plain bool is enough: the thread writes it, and it is read only after `join`. The same
    // holds for `error`. `done` is atomic because the loop reads it while the thread runs.
    bool ok = true;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        ok = zip.extractTo(zip.entries[0], fifo, error, &cancel);
        done = true;
    });
    std::uint64_t received = 0;
    std::uint64_t atCancel = 0;
    char buffer[8192];
    for (;;) {
        pollfd ready{in, POLLIN, 0};
        // The wait is limited to 100 ms so that the loop can look at `done` now and then. With
        // `holder` still open, no end of file would ever come from a writer that wrote nothing.
        if (::poll(&ready, 1, 100) == 0) {
            // A reader that gave up before writing anything must not leave us waiting.
            if (done && holder >= 0) {
                ::close(holder);
                holder = -1;
            }
            continue;
        }
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        // 0 means that all write ends are closed: `holder` here and the one opened by `extractTo`.
        // That is the normal way out.
        if (got <= 0) break;
        received += static_cast<std::uint64_t>(got);
        // Bytes have arrived, so `extractTo` has its own end open. From now on its closing must be
        // the end of file, which `holder` would hide.
        if (holder >= 0) {
            ::close(holder);
            holder = -1;
        }
        // Sets the flag once. `atCancel` then keeps the count from that moment while `received`
        // goes on growing.
        if (!cancel && received >= 65536) {
            atCancel = received;
            cancel = true;
        }
    }
    writer.join();
    ::close(in);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cancelled");
    EXPECT_GE(atCancel, 65536u);
    // After the flag is set, one chunk of 65536 may still be written and a full pipe may still be
    // waiting. With a 4096-byte pipe and the flag set at 65536, that allows 65536 + 65536 + 4096 =
    // 135168 bytes, far below the entry's size.
    EXPECT_LE(received, atCancel + 65536 + static_cast<std::uint64_t>(capacity));
    EXPECT_LT(received, entrySize);
}

TEST(ZipRead, CancelStopsAStoredEntryWithinOneChunk) {
    // 8 MiB is many times the bound on what may still arrive, so a reader that ignored the flag
    // would clearly fail.
    const std::string content(8u << 20, 's');
    expectCancelWithinOneChunk(build(one(Item{.name = "big.wav", .content = content})), content.size());
}

TEST(ZipRead, CancelStopsADeflatedEntryWithinOneChunk) {
    // The size is declared and must match what the fixture's stream unpacks to. `content` stays
    // empty, so the test never holds 64 MiB itself.
    const std::uint64_t size = 64u << 20;
    // The CRC is never reached: the flag stops the entry first.
    expectCancelWithinOneChunk(
        build(one(Item{.name = "zeros.bin", .content = "", .stored = fixture("raw/zeros.deflate"), .method = 8, .crc = 0, .size = size})),
        size);
}

// ---------------------------------------------------------------- real tools

struct Expected {
    std::map<std::string, std::string> files;  // entry name -> file under src
    std::size_t many = 0;                      // for the zip of many small entries
};

// Each line has three parts with tabs between: zip, entry and source file under src. Lines with
// fewer tabs are skipped.
std::map<std::string, Expected> manifest() {
    std::map<std::string, Expected> zips;
    std::istringstream lines(readText(kFixtures + "/manifest.tsv"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t a = line.find('\t');
        // If the first tab is missing, `a + 1` wraps to 0 and this search finds nothing either, so
        // the check below covers both.
        const std::size_t b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string zipName = line.substr(0, a);
        const std::string entry = line.substr(a + 1, b - a - 1);
        const std::string source = line.substr(b + 1);
        // An entry of "*" stands for a whole zip of small entries. The third part is then their
        // number and not a file.
        if (entry == "*") {
            zips[zipName].many = std::stoul(source);
        } else {
            zips[zipName].files[entry] = source;
        }
    }
    return zips;
}

class RealTools : public ::testing::TestWithParam<std::string> {};

TEST_P(RealTools, ExtractByteForByte) {
    const std::map<std::string, Expected> zips = manifest();
    ASSERT_TRUE(zips.count(GetParam())) << "the fixture maker did not make " << GetParam();
    const Expected& expected = zips.at(GetParam());
    TempDir dir;
    ZipReader zip;
    std::string error;
    ASSERT_TRUE(zip.open(kFixtures + "/" + GetParam(), error)) << error;

    if (expected.many) {
        ASSERT_EQ(zip.entries.size(), expected.many);
        // Takes every 997th entry, from the first on. That reaches over the whole directory
        // without reading all of it.
        for (std::size_t i = 0; i < expected.many; i += 997) {
            std::string bytes;
            ASSERT_TRUE(zip.readEntry(zip.entries[i], bytes, error, 64)) << error;
            // Each entry holds its own index, so an entry list in the wrong order would be
            // noticed.
            EXPECT_EQ(bytes, "entry " + std::to_string(i) + "\n");
        }
        return;
    }
    std::size_t files = 0;
    for (std::size_t i = 0; i < zip.entries.size(); ++i) {
        const ZipEntry& entry = zip.entries[i];
        // A name ending in a slash is a folder. It has no source file and is not counted.
        if (!entry.name.empty() && entry.name.back() == '/') continue;
        ++files;
        ASSERT_TRUE(expected.files.count(entry.name)) << "unexpected entry " << entry.name;
        const std::string want = readText(kFixtures + "/src/" + expected.files.at(entry.name));
        // Named by index, so entries in subfolders need no folders made for them.
        const std::string out = dir / ("entry" + std::to_string(i));
        ASSERT_TRUE(zip.extractTo(entry, out, error)) << entry.name << ": " << error;
        // Compared inside EXPECT_TRUE so that a difference prints the entry's name and not two
        // whole files.
        EXPECT_TRUE(readText(out) == want) << entry.name << " differs after extractTo";
        std::string bytes;
        // The limit is exactly the expected size, which must be enough.
        ASSERT_TRUE(zip.readEntry(entry, bytes, error, want.size())) << entry.name << ": " << error;
        EXPECT_TRUE(bytes == want) << entry.name << " differs after readEntry";
    }
    // Every name seen was in the manifest, so an equal count shows that no expected file is
    // missing from the zip.
    EXPECT_EQ(files, expected.files.size());
}

INSTANTIATE_TEST_SUITE_P(Zips, RealTools,
                         ::testing::Values("infozip.zip", "infozip_stored.zip", "infozip_zip64.zip",
                                           "infozip_stream.zip", "infozip_stream_stored.zip", "python_stored.zip",
                                           "python_deflated.zip", "python_zip64.zip", "python_pipe.zip",
                                           "python_many.zip", "ziptool.zip"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Cut at the dot, as GoogleTest allows only letters, digits and
                             // underscores in these names. Two zips that differ only after the dot
                             // would clash.
                             std::string name = info.param.substr(0, info.param.find('.'));
                             return name;
                         });

// The fixtures hold what their names promise, so the cases above test it.
TEST(RealToolsFixtures, CarryZip64AndDataDescriptors) {
    const auto has = [](const std::string& zip, const char* signature) {
        // Looks for the four bytes anywhere in the file, which shows that the record is present
        // but not that it is used.
        return fixture(zip).find(std::string(signature, 4)) != std::string::npos;
    };
    EXPECT_TRUE(has("infozip_zip64.zip", "PK\x06\x06"));
    EXPECT_TRUE(has("python_many.zip", "PK\x06\x06"));
    EXPECT_TRUE(has("infozip_stream.zip", "PK\x07\x08"));
    EXPECT_TRUE(has("python_pipe.zip", "PK\x07\x08"));
    ZipReader zip;
    std::string error;
    ASSERT_TRUE(zip.open(kFixtures + "/infozip_stream.zip", error)) << error;
    EXPECT_EQ(zip.entries.at(0).flags & 8, 8);
    EXPECT_EQ(zip.entries.at(0).method, 8);
    // A zip64 field in the local header: the data starts after it.
    std::uint64_t data = 0;
    ASSERT_TRUE(zip.dataOffset(zip.entries[0], data, error)) << error;
    // 30 bytes of fixed header, at least 1 of name and two 8-byte sizes. Taking the data to start
    // right after the name would fall short of this.
    EXPECT_GT(data, 30u + 1u + 16u);
}

// ---------------------------------------------------------------- without zlib

// Outside: runs the test again in a program of its own, where zlib was never loaded.
TEST(ZipWithoutZlib, StoredEntriesStillWork) {
    // The first process only starts the program again and returns with its result. Everything
    // below runs in the second one.
    if (!coretest::startedAgain()) return coretest::runThisTestAgain("", ZIP_TESTS_EMULATOR, ZIP_TESTS_PROGRAM);
    TempDir logs;
    vorn::SystemPaths::setLogFolder(logs.path());
    // Must come before the first deflated entry is read, since that is when the library is needed.
    // The name is made up so that loading fails on each machine.
    vorn::SystemPaths::setZlibLibrary("libvelmora-no-such-zlib.so.1");
    TempDir dir;
    std::string error;

    // Every stored entry of Info-ZIP's stored zip, CRCs by our own table.
    const Expected expected = manifest().at("infozip_stored.zip");
    ZipReader stored;
    ASSERT_TRUE(stored.open(kFixtures + "/infozip_stored.zip", error)) << error;
    std::size_t files = 0;
    for (const ZipEntry& entry : stored.entries) {
        if (entry.name.back() == '/') continue;
        ++files;
        const std::string out = dir / ("f" + std::to_string(files));
        ASSERT_TRUE(stored.extractTo(entry, out, error)) << entry.name << ": " << error;
        EXPECT_TRUE(readText(out) == readText(kFixtures + "/src/" + expected.files.at(entry.name))) << entry.name;
    }
    // Guards against a loop that passes because it found too few entries.
    EXPECT_EQ(files, expected.files.size());

    // The own table still catches a wrong CRC.
    writeText(dir / "crc.zip", build(one(Item{.crc = crcOf("x")})));
    ZipReader bad;
    ASSERT_TRUE(bad.open(dir / "crc.zip", error)) << error;
    // The CRC given is that of "x", while the data is intact, so only the checksum can refuse it.
    EXPECT_FALSE(bad.extractTo(bad.entries[0], dir / "crc.out", error));
    EXPECT_EQ(error, "checksum (CRC) mismatch in presets/a.txt");

    // Deflated entries are refused, every time with the same text.
    ZipReader deflatedZip;
    ASSERT_TRUE(deflatedZip.open(kFixtures + "/python_deflated.zip", error)) << error;
    // Three rounds with both ways of reading make six refusals, against which the single log line
    // is counted below.
    for (int i = 0; i < 3; ++i) {
        std::string bytes;
        EXPECT_FALSE(deflatedZip.readEntry(deflatedZip.entries.back(), bytes, error, 1u << 30));
        // The text names the usual library even though another name was set above; the name really
        // tried is in the log.
        EXPECT_EQ(error, "zlib (libz.so.1) is not available on this device");
        EXPECT_FALSE(deflatedZip.extractTo(deflatedZip.entries.back(), dir / "d.out", error));
        EXPECT_EQ(error, "zlib (libz.so.1) is not available on this device");
    }

    // The loader's failure is logged once, with its reason.
    int lines = 0;
    for (const std::string& line : vorn::recentLogLines(400)) {
        const std::size_t at = line.find("libz.so.1 not available: ");
        if (at == std::string::npos) continue;
        ++lines;
        // Searched from `at` on, so the name has to be part of the reason that follows the fixed
        // text.
        EXPECT_NE(line.find("libvelmora-no-such-zlib.so.1", at), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1);
    // These settings are shared by the whole process, so they are put back while the temporary log
    // folder still exists.
    vorn::SystemPaths::reset();
}

}  // namespace

// The MPCP state chunk, byte for byte, and its reader on damaged input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "plugins/framework/tests/test_synth.h"
#include "tools/mpchost/host.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the state chunk from both sides: what saveChunk writes, and what loadChunk does with
// sound, outdated and damaged bytes. A chunk is a 12-byte header of magic, version and count, then
// one entry per parameter, then the length of the extra block and its bytes. The helpers build
// such bytes by hand, independently of the plugin's writer, and Small provides a plugin with any
// parameter list that records what reached it. Parameters made here map linearly between their
// limits, so the expected normalized values can be worked out by simple division.
mpc::ParamDesc linear(const char* id, float lo, float hi, float def) {
    mpc::ParamDesc d;
    d.kind = mpc::ParamKind::Float;
    d.id = id;
    d.name = id;
    d.minValue = lo;
    d.maxValue = hi;
    d.defaultValue = def;
    return d;
}

// A plugin with the given parameters and an optional extra block.
struct Small : mpc::Plugin {
    // Parameters are added in list order, so a position in the list is also the parameter's index.
    explicit Small(std::vector<mpc::ParamDesc> list, Bytes extraOut = {}) : extra(std::move(extraOut)) {
        for (const auto& d : list) addParameter(d);
    }
    void process(const mpc::ProcessContext&) override {}
    // Appends, so bytes already in the buffer stay in front.
    void saveExtraState(Bytes& out) override { out.insert(out.end(), extra.begin(), extra.end()); }
    // Stays empty unless the reader passes on an extra block, which is how the tests tell whether
    // one was read.
    void loadExtraState(const std::uint8_t* data, std::size_t size) override { loaded.assign(data, data + size); }
    // Counts reported changes; tests that expect zero show that a skipped or refused value was not
    // reported either.
    void parameterChanged(std::int32_t, float) override { ++changes; }
    Bytes extra;
    Bytes loaded;
    int changes = 0;
};

// Byte offsets in the tests rest on these two ids. With 6 and 3 characters the version 2 entries
// take 15 and 12 bytes, and a chunk without extra state takes 12 + 15 + 12 + 4 = 43.
std::vector<mpc::ParamDesc> cutoffAndRes() {
    return {linear("cutoff", 20, 20000, 1000), linear("res", 0, 1, 0.5f)};
}

// Lowest byte first on any machine: 0x01020304 becomes 04 03 02 01.
void putU32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the bit pattern instead of converting the number, so NaN and infinity go into a chunk
// unchanged.
void putF32(Bytes& b, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    putU32(b, v);
}
Bytes header(std::uint32_t version, std::uint32_t count) {
    Bytes b = {'M', 'P', 'C', 'P'};
    putU32(b, version);
    putU32(b, count);
    return b;
}
// The length is a single byte, so the id may have at most 255 characters. Leave normalized null
// for a version 1 entry, which ends after the plain value.
void entry(Bytes& b, const std::string& id, float plain, const float* normalized = nullptr) {
    b.push_back(static_cast<std::uint8_t>(id.size()));
    b.insert(b.end(), id.begin(), id.end());
    putF32(b, plain);
    if (normalized != nullptr) putF32(b, *normalized);
}

TEST(ChunkWriter, ExactBytes) {
    Small plugin(cutoffAndRes());
    const Bytes& chunk = plugin.saveChunk();
    // Fatal, because the code below reads the chunk at fixed offsets.
    ASSERT_EQ(chunk.size(), 43u);
    Bytes want = header(2, 2);
    // The cell's own value is used because the writer must store it bit for bit.
    const float nCutoff = plugin.normalizedValue(0), nRes = 0.5f;
    entry(want, "cutoff", 1000.0f, &nCutoff);
    entry(want, "res", 0.5f, &nRes);
    putU32(want, 0);
    // The plain value is what the cell maps back to, which for 1000 Hz is 1000 within rounding.
    std::memcpy(want.data() + 12 + 1 + 6, chunk.data() + 12 + 1 + 6, 4);
    EXPECT_EQ(chunk, want);
    float plain;
    // Offset 19 is the 12-byte header, the length byte and the 6 characters of the id. The value
    // is checked here on its own, since the comparison above used bytes taken from the chunk
    // itself.
    std::memcpy(&plain, chunk.data() + 19, 4);
    EXPECT_NEAR(plain, 1000.0f, 1e-3f);
}

TEST(ChunkWriter, LongIdsAndExtraState) {
    Small plugin({linear(std::string(300, 'i').c_str(), 0, 1, 0)}, Bytes{1, 2, 3});
    const Bytes& chunk = plugin.saveChunk();
    // The length byte cannot express 300, so the id is cut to 255 characters.
    EXPECT_EQ(chunk[12], 255);
    EXPECT_EQ(chunk.size(), 12u + 1 + 255 + 8 + 4 + 3);
    // Seven from the end is the low byte of the four-byte length that stands before the three
    // extra bytes.
    EXPECT_EQ(chunk[chunk.size() - 7], 3) << "extra length, then the three extra bytes";
    // The cut id matches nothing when read back, so the value is skipped.
    Small again({linear(std::string(300, 'i').c_str(), 0, 1, 0.7f)});
    // An entry with an unknown id is no error: the load still answers 1, and the default of 0.7
    // stays without a change being reported.
    EXPECT_EQ(again.loadChunk(chunk.data(), chunk.size()), 1);
    EXPECT_FLOAT_EQ(again.plainValue(0), 0.7f);
    EXPECT_EQ(again.changes, 0);
}

TEST(ChunkReader, RestoresByIdAfterReordering) {
    Small writer(cutoffAndRes());
    writer.setParameterPlain(0, 440.0f);
    writer.setParameterPlain(1, 0.9f);
    const Bytes chunk = writer.saveChunk();
    auto reordered = cutoffAndRes();
    // After the swap, res has index 0 and cutoff index 1, the reverse of the order in the chunk. A
    // reader that went by position would give 440 to res.
    std::swap(reordered[0], reordered[1]);
    reordered.push_back(linear("drive", 0, 1, 0.3f));
    Small reader(reordered);
    EXPECT_EQ(reader.loadChunk(chunk.data(), chunk.size()), 1);
    EXPECT_NEAR(reader.plainValue(0), 0.9f, 1e-6f);
    EXPECT_NEAR(reader.plainValue(1), 440.0f, 1e-3f);
    EXPECT_FLOAT_EQ(reader.plainValue(2), 0.3f) << "a parameter the chunk does not name keeps its value";
    EXPECT_TRUE(reader.stateChanged.load());
}

TEST(ChunkReader, ChoosesBetweenStoredNormalizedAndPlain) {
    // The stored normalized value wins only if it lies in 0..1 and maps back close to the plain
    // value. Otherwise the plain value decides: 150 of 200 gives 0.75, 50 gives 0.25, and 900 is
    // clamped to 200 and gives 1.
    struct Case {
        const char* what;
        std::uint32_t version;
        float plain;
        float normalized;
        float wantCell;
    } const cases[] = {
        // 0..200: n 0.50002 maps to 100.004, inside the tolerance of 100 (0.0101)
        {"normalized kept as stored", 2, 100.0f, 0.50002f, 0.50002f},
        {"plain wins when they disagree", 2, 150.0f, 0.50002f, 0.75f},
        {"normalized outside 0..1 is not used", 2, 50.0f, 1.5f, 0.25f},
        {"NaN normalized falls back to plain", 2, 50.0f, std::numeric_limits<float>::quiet_NaN(), 0.25f},
        {"version 1 has no normalized value", 1, 150.0f, 0, 0.75f},
        {"plain out of range is clamped", 1, 900.0f, 0, 1.0f},
    };
    for (const auto& c : cases) {
        Small plugin({linear("p", 0, 200, 20)});
        Bytes b = header(c.version, 1);
        // The version decides whether the entry has its second number; a mismatch would shift
        // everything after it.
        entry(b, "p", c.plain, c.version >= 2 ? &c.normalized : nullptr);
        putU32(b, 0);
        EXPECT_EQ(plugin.loadChunk(b.data(), b.size()), 1) << c.what;
        EXPECT_FLOAT_EQ(plugin.normalizedValue(0), c.wantCell) << c.what;
    }
}

TEST(ChunkReader, DamagedChunks) {
    Small source(cutoffAndRes(), Bytes{7, 7});
    source.setParameterPlain(1, 0.9f);
    // This chunk has 45 bytes: cutoff at 12 to 26, res at 27 to 38, the extra length at 39 to 42
    // and two extra bytes. The edits below rely on these places.
    const Bytes good = source.saveChunk();

    // Entries take effect as they are read, so a load that fails late can leave res applied and
    // still answer 0. The value 0.9 differs from the default 0.5, which makes an applied res
    // visible.
    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t answer;
        bool resApplied;
        bool stateChanged;
        bool extraRead;
    };
    Bytes foreign = good;
    foreign[0] = 'X';
    Bytes countThree = good;
    // The third entry starts at byte 39, takes 2 as its id length, and then finds too few bytes
    // left for its two values.
    countThree[8] = 3;  // claims three entries, holds two: the extra length is read as an entry
    // Keeps 32 bytes: of the second entry just its length, its id and one byte of the values, so
    // res is not applied.
    Bytes cutInSecond(good.begin(), good.begin() + 12 + 15 + 5);
    Bytes shortExtra = good;
    // Sets the low byte of the extra length to 200 while two bytes remain. The parameters are
    // complete by then, so the load succeeds and the extra block is passed over.
    shortExtra[shortExtra.size() - 6] = 200;  // extra length larger than what remains
    // Removes the four length bytes and the two extra bytes.
    Bytes noExtra(good.begin(), good.end() - 6);
    Bytes noEntries = header(2, 0);
    putU32(noEntries, 2);
    noEntries.push_back(9);
    noEntries.push_back(9);
    Bytes futureVersion = good;
    futureVersion[4] = 3;
    const Case cases[] = {
        {"complete", good, 1, true, true, true},
        {"eleven bytes", Bytes(good.begin(), good.begin() + 11), 0, false, false, false},
        {"foreign magic", foreign, 0, false, false, false},
        {"count past the entries", countThree, 0, true, false, false},
        {"cut inside an entry", cutInSecond, 0, false, false, false},
        {"extra length past the end", shortExtra, 1, true, true, false},
        {"no extra block", noExtra, 1, true, true, false},
        {"no entries", noEntries, 1, false, true, true},
        {"a later version reads like 2", futureVersion, 1, true, true, true},
    };
    for (const auto& c : cases) {
        Small plugin(cutoffAndRes());
        EXPECT_EQ(plugin.loadChunk(c.bytes.data(), c.bytes.size()), c.answer) << c.what;
        EXPECT_EQ(std::fabs(plugin.plainValue(1) - 0.9f) < 1e-6f, c.resApplied) << c.what;
        // The flag follows the answer: a load that answers 0 leaves it unset, even where a
        // parameter was already written.
        EXPECT_EQ(plugin.stateChanged.load(), c.stateChanged) << c.what;
        EXPECT_EQ(!plugin.loaded.empty(), c.extraRead) << c.what;
    }
    Small plugin(cutoffAndRes());
    // The size is plausible, so it is the null pointer alone that makes the load answer 0.
    EXPECT_EQ(plugin.loadChunk(nullptr, 43), 0);
    EXPECT_FALSE(plugin.stateChanged.load());
}

TEST(ChunkReader, DamagedValuesLeaveTheCell) {
    // Version 1 entries carry no normalized value to fall back on, so a plain value that is not
    // finite leaves nothing to store. The entry is passed over, the load succeeds, and the default
    // of 20 remains through both rounds.
    Small plugin({linear("p", 0, 200, 20)});
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Bytes b = header(1, 1);
        entry(b, "p", bad);
        putU32(b, 0);
        EXPECT_EQ(plugin.loadChunk(b.data(), b.size()), 1);
        EXPECT_FLOAT_EQ(plugin.plainValue(0), 20.0f);
    }
    EXPECT_EQ(plugin.changes, 0);
}

TEST(ChunkReader, ThroughTheHost) {
    mpchost::Host writer;
    ASSERT_TRUE(writer.attach(testSynthMain));
    writer.setProgram(1);
    // Set after the program, so the chunk has to carry a value that differs from a plain program
    // load.
    writer.setParameter(testsynth::Gain, 0.123f);
    const Bytes chunk = writer.saveChunk();

    mpchost::Host reader;
    ASSERT_TRUE(reader.attach(testSynthMain));
    EXPECT_EQ(reader.loadChunk(chunk), 1);
    for (int i = 0; i < testsynth::ParamCount; ++i) {
        // Exact equality is possible because the chunk holds the normalized values themselves;
        // going through the plain values could change the last bits.
        EXPECT_EQ(reader.getParameter(i), writer.getParameter(i)) << i;
    }
    // The host passes the size as a signed number, and a negative one must be refused before it is
    // turned into an unsigned size.
    EXPECT_EQ(reader.dispatch(mpc::effSetChunk, 0, -5, const_cast<std::uint8_t*>(chunk.data())), 0);
}

}  // namespace

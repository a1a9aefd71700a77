// The pulse counters and their counts file, in process: what each
// pulse_edge counts, the file's round trip, every kind of file that is
// refused (and set aside, never taken as zeros), the atomic write, and when
// the daemon's counters are saved.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "counter_store.h"
#include "test_files.h"

namespace {

namespace zd = zr4::didod;
using zd::Counter_Store;
using zd::Pulse_Counts;
using zr4::protocol::Edge_Kind;

// `body` with its checksum line, as a save writes it.
std::string Signed(const std::string& body)
{
    char crc[32];
    std::snprintf(crc, sizeof crc, "crc32 %08x\n", zd::Crc32(body));
    return body + crc;
}

zd::Edge Edge_Of(int index, int level)
{
    zd::Edge edge;
    edge.index = index;
    edge.level = level;
    return edge;
}

TEST(Pulse_Counters, EachPulseEdgeCountsItsEdges)
{
    // Pin 11 (index 4) goes up, down, up, down, up: three rising edges and
    // two falling ones.
    const int levels[] = {1, 0, 1, 0, 1};
    const struct {
        Edge_Kind kind;
        std::uint32_t counted;
        std::vector<std::uint32_t> after_each; // the pulses each edge carries
    } cases[] = {
        {Edge_Kind::rising, 3, {1, 1, 2, 2, 3}},
        {Edge_Kind::falling, 2, {0, 1, 1, 2, 2}},
        {Edge_Kind::both, 5, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        zd::Pulse_Counters counters;
        counters.Set_Edge(4, c.kind);
        std::vector<zd::Edge> edges;
        for (const int level : levels) {
            edges.push_back(Edge_Of(4, level));
        }
        EXPECT_TRUE(counters.Count(edges));
        EXPECT_EQ(counters.Value(4), c.counted) << zr4::protocol::Edge_Word(c.kind);
        std::vector<std::uint32_t> carried;
        for (const zd::Edge& edge : edges) {
            carried.push_back(edge.pulses);
        }
        EXPECT_EQ(carried, c.after_each) << zr4::protocol::Edge_Word(c.kind);
        for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
            if (i != 4) {
                EXPECT_EQ(counters.Value(i), 0u) << "pin index " << i;
            }
        }
    }
    // An edge that is not a pulse changes nothing.
    zd::Pulse_Counters counters;
    std::vector<zd::Edge> falling = {Edge_Of(0, 0)};
    EXPECT_FALSE(counters.Count(falling));
}

TEST(Pulse_Counters, WrapAfterTwoToTheThirtyTwoMinusOne)
{
    zd::Pulse_Counters counters;
    counters.Preset(7, 4294967294u);
    std::vector<zd::Edge> edges = {Edge_Of(7, 1), Edge_Of(7, 0), Edge_Of(7, 1)};
    counters.Count(edges);
    EXPECT_EQ(edges[0].pulses, 4294967295u);
    EXPECT_EQ(edges[2].pulses, 0u);
    EXPECT_EQ(counters.Value(7), 0u);
}

TEST(Counts_File, Crc32IsTheIeeeOne)
{
    EXPECT_EQ(zd::Crc32("123456789"), 0xCBF43926u); // the usual check value
    EXPECT_EQ(zd::Crc32(""), 0u);
}

class Counts_File_Test : public testing::Test {
protected:
    // The files in the folder but the counts file itself.
    std::vector<std::string> Others() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            if (entry.path().filename() != zd::COUNTS_FILE) {
                names.push_back(entry.path().filename());
            }
        }
        return names;
    }

    const Temp_Folder temp_{"zr4-didod-counts"};
    const std::string folder_ = temp_.Path();
    const Counter_Store store_{folder_};
    const Pulse_Counts counts_ = {0, 1, 4294967295u, 42, 7, 100000, 65536, 3};
};

TEST_F(Counts_File_Test, WhatIsSavedIsReadBack)
{
    EXPECT_EQ(store_.Path(), folder_ + "/counts");
    std::string error;
    ASSERT_TRUE(store_.Save(counts_, error)) << error;
    const std::string text = Read_File(store_.Path());
    EXPECT_EQ(text, zd::Counts_Text(counts_));
    EXPECT_EQ(text.rfind("zr4-dido counts 1\n01 0\n02 1\n03 4294967295\n04 42\n11 7\n", 0), 0u)
        << text;
    EXPECT_TRUE(Others().empty()) << "the new file was renamed, nothing else is left";

    const Counter_Store::Loaded loaded = store_.Load();
    EXPECT_EQ(loaded.kind, Counter_Store::Loaded::Kind::read);
    EXPECT_EQ(loaded.counts, counts_);
    EXPECT_EQ(loaded.message, "pulse counters read from " + store_.Path());

    // Saved again over the first: the new counts, whole.
    Pulse_Counts more = counts_;
    more[4] = 8;
    ASSERT_TRUE(store_.Save(more, error)) << error;
    EXPECT_EQ(store_.Load().counts, more);
    EXPECT_TRUE(Others().empty());
}

TEST_F(Counts_File_Test, NoFileYetIsZerosAndSaysSo)
{
    const Counter_Store::Loaded loaded = store_.Load();
    EXPECT_EQ(loaded.kind, Counter_Store::Loaded::Kind::missing);
    EXPECT_EQ(loaded.counts, Pulse_Counts{});
    EXPECT_EQ(loaded.message,
              store_.Path() + ": no counts file yet; the pulse counters start from 0");
    EXPECT_TRUE(Others().empty());
}

// A file that is not a whole counts file of this version is refused, with
// why, and renamed aside as it was; the counters start from 0.
TEST_F(Counts_File_Test, ADamagedTruncatedOrForeignFileIsRefusedAndSetAside)
{
    const std::string good = zd::Counts_Text(counts_);
    std::string flipped = good;
    flipped[good.find("42")] = '5'; // a digit changed, the checksum not
    const struct {
        const char* what;
        std::string text;
        const char* why;
    } cases[] = {
        {"empty", "", "not a zr4-dido counts file"},
        {"foreign", "[daemon]\npoll_ms = 5\n", "not a zr4-dido counts file"},
        {"another version", "zr4-dido counts 2\n01 5\n",
         "a counts file of another version (zr4-dido counts 2)"},
        {"cut after the header", good.substr(0, 18), "does not end with its checksum line"},
        {"cut within the pins", good.substr(0, good.size() / 2),
         "does not end with its checksum line"},
        {"cut within the checksum", good.substr(0, good.size() - 3),
         "does not end with its checksum line"},
        {"a digit changed", flipped, "its checksum does not match"},
        {"a pin missing", Signed("zr4-dido counts 1\n01 0\n02 0\n"), "no count for pin 03"},
        {"a count too large", Signed("zr4-dido counts 1\n01 4294967296\n"), "no count for pin 01"},
        {"garbage after the checksum", good + "x", "does not end with its checksum line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Write_File(store_.Path(), c.text);
        const Counter_Store::Loaded loaded = store_.Load();
        EXPECT_EQ(loaded.kind, Counter_Store::Loaded::Kind::refused);
        EXPECT_EQ(loaded.counts, Pulse_Counts{});
        EXPECT_EQ(loaded.message.rfind(store_.Path() + ": refused, ", 0), 0u) << loaded.message;
        EXPECT_NE(loaded.message.find(c.why), std::string::npos) << loaded.message;
        EXPECT_NE(loaded.message.find("; set aside as " + store_.Path() + ".bad-"),
                  std::string::npos)
            << loaded.message;
        EXPECT_NE(loaded.message.find("the pulse counters start from 0"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(store_.Path())) << "moved away";
        const std::vector<std::string> aside = Others();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].rfind("counts.bad-", 0), 0u) << aside[0];
        EXPECT_EQ(Read_File(folder_ + "/" + aside[0]), c.text) << "kept as it was";
        std::filesystem::remove(folder_ + "/" + aside[0]);
    }
}

TEST_F(Counts_File_Test, NotARegularFileIsRefusedToo)
{
    std::filesystem::create_directory(store_.Path());
    const Counter_Store::Loaded loaded = store_.Load();
    EXPECT_EQ(loaded.kind, Counter_Store::Loaded::Kind::refused);
    EXPECT_NE(loaded.message.find("not a regular file"), std::string::npos) << loaded.message;
    EXPECT_FALSE(std::filesystem::exists(store_.Path()));
}

// The save writes a new file and renames it: a new file left by a save cut
// short is replaced, and a save that cannot be made leaves the file as it
// was and no new file behind.
TEST_F(Counts_File_Test, TheWriteIsAtomic)
{
    std::string error;
    ASSERT_TRUE(store_.Save(counts_, error)) << error;
    Write_File(store_.Path() + ".new", "zr4-dido counts 1\n01 9"); // a save cut short
    Pulse_Counts more = counts_;
    more[0] = 12;
    ASSERT_TRUE(store_.Save(more, error)) << error;
    EXPECT_EQ(Read_File(store_.Path()), zd::Counts_Text(more));
    EXPECT_TRUE(Others().empty()) << "the new file became the counts file";

    // The new file's name taken by a folder: the save fails, the counts file
    // is untouched.
    std::filesystem::create_directory(store_.Path() + ".new");
    EXPECT_FALSE(store_.Save(counts_, error));
    EXPECT_NE(error.find(store_.Path() + ".new: "), std::string::npos) << error;
    EXPECT_EQ(Read_File(store_.Path()), zd::Counts_Text(more));
    std::filesystem::remove(store_.Path() + ".new");

    const Counter_Store nowhere(folder_ + "/missing");
    EXPECT_FALSE(nowhere.Save(counts_, error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

std::array<Edge_Kind, ZR4DIDO_PIN_COUNT> All_Rising()
{
    std::array<Edge_Kind, ZR4DIDO_PIN_COUNT> edges{};
    edges.fill(Edge_Kind::rising);
    return edges;
}

// When the daemon's counters reach the file: at once with counter_save_s 0;
// otherwise counter_save_s after a change, with every change made
// meanwhile; always at the stop.
TEST_F(Counts_File_Test, KeptPulsesAreSavedAtMostEveryIntervalAndAtTheStop)
{
    Capture_Console([&] {
        zd::Kept_Pulses at_once(folder_);
        at_once.Configure(0, All_Rising(), 1000);
        at_once.Load();
        std::vector<zd::Edge> edges = {Edge_Of(0, 1)};
        at_once.Count(edges, 1000);
        EXPECT_EQ(store_.Load().counts[0], 1u) << "saved at the change";
        EXPECT_FALSE(at_once.Saver().Armed());
    });

    Capture_Console([&] {
        zd::Kept_Pulses kept(folder_);
        kept.Configure(10, All_Rising(), 1000);
        kept.Load();
        EXPECT_EQ(kept.Value(0), 1u) << "read back";
        std::vector<zd::Edge> edges = {Edge_Of(0, 1)};
        kept.Count(edges, 1000);
        ASSERT_TRUE(kept.Saver().Armed());
        EXPECT_EQ(kept.Saver().Next_Deadline(), 11000) << "10 s after the change";
        kept.Preset(4, 76, 5000);
        EXPECT_EQ(kept.Saver().Next_Deadline(), 11000) << "one save for the interval's changes";
        EXPECT_EQ(store_.Load().counts[0], 1u) << "not yet";
        kept.Saver().Tick(11000);
        EXPECT_EQ(store_.Load().counts[0], 2u);
        EXPECT_EQ(store_.Load().counts[4], 76u);
        EXPECT_FALSE(kept.Saver().Armed()) << "nothing changed since";
        kept.Count(edges, 11500);
        EXPECT_EQ(kept.Saver().Next_Deadline(), 21500);
        kept.Preset(4, 77, 12000);
        EXPECT_EQ(store_.Load().counts[0], 2u) << "not yet";
        kept.Stop();
        EXPECT_EQ(store_.Load().counts[0], 3u) << "saved at the stop";
        EXPECT_EQ(store_.Load().counts[4], 77u);
    });
}

// A folder that cannot be written: the counting goes on, the failure is
// logged once, when the counts are read (not at every change), and again
// at the stop.
TEST_F(Counts_File_Test, ASaveThatFailsIsLoggedOnceAndCountingGoesOn)
{
    const std::string not_a_folder = folder_ + "/file";
    Write_File(not_a_folder, "");
    zd::Kept_Pulses kept(not_a_folder);
    const Console console = Capture_Console([&] {
        kept.Configure(0, All_Rising(), 1000);
        kept.Load();
        for (int i = 0; i < 5; ++i) {
            std::vector<zd::Edge> edges = {Edge_Of(4, 1)};
            kept.Count(edges, 1000 + i);
        }
    });
    EXPECT_EQ(kept.Value(4), 5u);
    const std::string failed = "cannot save the pulse counters: ";
    std::size_t lines = 0;
    for (const std::string& line : Split_Lines(console.err)) {
        lines += line.find(failed) != std::string::npos ? 1u : 0u;
    }
    EXPECT_EQ(lines, 1u) << console.err;
    EXPECT_NE(console.err.find(failed + not_a_folder + ": "), std::string::npos)
        << "said when the counts were read: " << console.err;
    EXPECT_TRUE(kept.Saver().Armed()) << "tried again later";
    const Console stop = Capture_Console([&] { kept.Stop(); });
    EXPECT_NE(stop.err.find(failed + not_a_folder + "/counts.new: "), std::string::npos)
        << stop.err;
}

} // namespace

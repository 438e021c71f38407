// Play orders: building, the shuffle's exact draws, growth past the first 2049 slots, and the clock-seeded
// random source.

#include "engine/engine.h"
#include "engine/randomsource.h"
#include "fakeplayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <map>
#include <random>
#include <set>

using namespace tombolix;
using namespace tombolix::testing;
using namespace Qt::StringLiterals;

namespace {

QStringList musicSongs(int n, const QString &suffix = u".mid"_s)
{
    QStringList list;
    list.reserve(n);
    for (int i = 0; i < n; ++i)
        list.append(u"/music/song"_s + QString::number(i) + suffix);
    return list;
}

bool isPermutation(const std::vector<qint16> &order, int n)
{
    if (static_cast<int>(order.size()) < n)
        return false;
    std::vector<qint16> head(order.begin(), order.begin() + n);
    std::sort(head.begin(), head.end());
    for (int i = 0; i < n; ++i) {
        if (head[i] != i)
            return false;
    }
    return true;
}

} // namespace

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour)
{
    const std::pair<double, int> cases[] = {{0.0, 0},  {0.49, 0}, {0.5, 0},  {0.51, 1}, {1.5, 2},
                                            {2.5, 2},  {3.5, 4},  {19.5, 20}, {18.5, 18}, {7.2, 7}};
    for (auto [value, expected] : cases)
        EXPECT_EQ(roundHalfEven(value), expected) << value;
}

TEST(Shuffle, LeavesAPermutationForEverySize)
{
    ClockRandom clock;
    EngineRig rig(clock);
    for (int n : {0, 1, 2, 3, 7, 64, 500, 2048, 2049, 2050, 5000, 32767}) {
        rig.engine.setSongLists(musicSongs(n), musicSongs(n / 2 + 1, u".wav"_s));
        rig.engine.CreateSongLists();
        EXPECT_TRUE(isPermutation(rig.engine.order(Kind::MIDI), n)) << n;
        EXPECT_TRUE(isPermutation(rig.engine.order(Kind::WAV), n / 2 + 1)) << n;
    }
}

TEST(Shuffle, TwoEntriesSwapSlotOneFirstThenDrawForSlotZero)
{
    // i = 1 draws but always swaps slot 1 with slot 0; i = 0 then picks j = round(r * 1).
    const std::tuple<double, std::vector<qint16>> cases[] = {
        {0.0, {1, 0}}, {0.4, {1, 0}}, {0.5, {1, 0}} /* half to even: 0 */, {0.6, {0, 1}}, {0.99, {0, 1}}};
    for (const auto &[second, expected] : cases) {
        EngineRig rig;
        rig.engine.setOptions([] { Options o; o.RandomPlay = false; return o; }());
        rig.engine.setSongLists(musicSongs(2), {});
        rig.engine.CreateSongLists();
        rig.random.script = {0.77, second};
        rig.engine.ShuffleSongList(Kind::MIDI);
        EXPECT_EQ(rig.random.draws, 2);
        const auto &order = rig.engine.order(Kind::MIDI);
        EXPECT_EQ(std::vector<qint16>(order.begin(), order.begin() + 2), expected) << second;
    }
}

TEST(Shuffle, DrawsGrowTheRangeAsTheIndexFalls)
{
    // Five entries, max = 4: i = 4..0 draws j from 0..(4 - i). With r = 0.99 every j is its maximum:
    // i=4 j=0, i=3 j=1, i=2 j=2, i=1 j=3, i=0 j=4.
    EngineRig rig;
    rig.engine.setOptions([] { Options o; o.RandomPlay = false; return o; }());
    rig.engine.setSongLists(musicSongs(5), {});
    rig.engine.CreateSongLists();
    rig.random.fallback = 0.99;
    rig.engine.ShuffleSongList(Kind::MIDI);
    // [0,1,2,3,4] -> i4:swap(4,0) [4,1,2,3,0] -> i3:swap(3,1) [4,3,2,1,0] -> i2:swap(2,2)
    // -> i1:swap(1,3) [4,1,2,3,0] -> i0:swap(0,4) [0,1,2,3,4]
    const auto &order = rig.engine.order(Kind::MIDI);
    EXPECT_EQ(std::vector<qint16>(order.begin(), order.begin() + 5), (std::vector<qint16>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rig.random.draws, 5);

    rig.random.fallback = 0.0; // every j = 0: [0..4] -> swap(4,0),(3,0),(2,0),(1,0),(0,0)
    rig.engine.ShuffleSongList(Kind::MIDI);
    EXPECT_EQ(std::vector<qint16>(order.begin(), order.begin() + 5), (std::vector<qint16>{1, 2, 3, 4, 0}));
}

TEST(Shuffle, SlotsPastTheEndKeepTheirOldValuesWhenTheListShrinks)
{
    EngineRig rig;
    Options natural;
    natural.RandomPlay = false;
    rig.engine.setOptions(natural);
    rig.engine.setSongLists(musicSongs(6), {});
    rig.engine.CreateSongLists();
    rig.engine.setSongLists(musicSongs(2), {});
    rig.engine.CreateSongLists();
    const auto &order = rig.engine.order(Kind::MIDI);
    EXPECT_EQ(std::vector<qint16>(order.begin(), order.begin() + 6), (std::vector<qint16>{0, 1, 2, 3, 4, 5}));

    // A shuffle never touches them either.
    rig.engine.setOptions(Options{});
    rig.random.fallback = 0.99;
    rig.engine.CreateSongLists();
    EXPECT_EQ(order[2], 2);
    EXPECT_EQ(order[5], 5);
    EXPECT_EQ(order[6], 0) << "slots never written start at zero";
}

TEST(Shuffle, UncheckingRandomPlayKeepsTheShuffledOrderUntilRebuilt)
{
    EngineRig rig;
    rig.random.fallback = 0.0;
    rig.engine.setSongLists(musicSongs(4), {});
    rig.engine.CreateSongLists();
    const std::vector<qint16> shuffled(rig.engine.order(Kind::MIDI).begin(), rig.engine.order(Kind::MIDI).begin() + 4);
    ASSERT_NE(shuffled, (std::vector<qint16>{0, 1, 2, 3}));
    Options o = rig.engine.options();
    o.RandomPlay = false;
    rig.engine.setOptions(o);
    EXPECT_EQ(std::vector<qint16>(rig.engine.order(Kind::MIDI).begin(), rig.engine.order(Kind::MIDI).begin() + 4),
              shuffled);
    rig.engine.CreateSongLists();
    EXPECT_EQ(std::vector<qint16>(rig.engine.order(Kind::MIDI).begin(), rig.engine.order(Kind::MIDI).begin() + 4),
              (std::vector<qint16>{0, 1, 2, 3}));
}

TEST(Shuffle, ListsAreCappedAtTheSixteenBitCount)
{
    ClockRandom clock;
    EngineRig rig(clock);
    rig.engine.setSongLists(musicSongs(Engine::kMaxEntries + 100), {});
    EXPECT_EQ(rig.engine.SelectedMIDIFileList().size(), Engine::kMaxEntries);
    rig.engine.CreateSongLists();
    EXPECT_TRUE(isPermutation(rig.engine.order(Kind::MIDI), Engine::kMaxEntries));
}

TEST(ClockRandom, DrawsStayInRangeAndDifferWithinOneClockTick)
{
    ClockRandom random;
    std::set<double> seen;
    for (int i = 0; i < 10000; ++i) {
        const double r = random.draw();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
        seen.insert(r);
    }
    // Back to back, thousands of draws land within one tick of a coarse clock; all must still differ.
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(ClockRandom, BackToBackShufflesAreNotAllAlike)
{
    ClockRandom clock;
    EngineRig rig(clock);
    rig.engine.setSongLists(musicSongs(8), {});
    std::set<std::vector<qint16>> orders;
    std::vector<int> firstSlotCounts(8, 0);
    const int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        rig.engine.CreateSongLists();
        const auto &order = rig.engine.order(Kind::MIDI);
        orders.insert(std::vector<qint16>(order.begin(), order.begin() + 8));
        ++firstSlotCounts[order[0]];
    }
    // This shuffle favours some orders, so even an ideal generator repeats a few: 400 rounds give about
    // 345 distinct orders. A reseed that collapsed draws within one tick would give a handful.
    EXPECT_GT(orders.size(), 300u);
    for (int count : firstSlotCounts)
        EXPECT_GT(count, 0) << "every song reaches the first slot sometimes";
}

namespace {

// Draws of a generator with a fixed seed, so each run of the property sees the same many seeds.
class GeneratorDraws final : public RandomSource {
public:
    explicit GeneratorDraws(std::uint64_t seed) : generator_(seed) {}
    double draw() override { return std::uniform_real_distribution<double>(0.0, 1.0)(generator_); }

private:
    std::mt19937_64 generator_;
};

} // namespace

TEST(Reshuffle, NeverPutsTheSongJustHeardFirstAndGivesEveryOtherOrderAlike)
{
    // For each list length, over many seeds, from a random earlier order whose last song was heard: that
    // song never comes first, the song from each other slot of the earlier order comes first about
    // equally often, and for three songs each of the four orders left comes about equally often.
    for (int n : {2, 3, 5, 12}) {
        SCOPED_TRACE(n);
        constexpr int kRuns = 24000;
        std::vector<int> firstFromSlot(static_cast<std::size_t>(n), 0);
        std::map<std::vector<int>, int> orders; // the new order, as slots of the earlier one
        for (int seed = 0; seed < kRuns; ++seed) {
            GeneratorDraws random(static_cast<std::uint64_t>(seed) * 7919u + static_cast<std::uint64_t>(n));
            EngineRig rig(random);
            rig.engine.setSongLists(musicSongs(n), {});
            rig.engine.CreateSongLists(); // Random Play: some earlier order
            const std::vector<qint16> earlier(rig.engine.order(Kind::MIDI).begin(),
                                              rig.engine.order(Kind::MIDI).begin() + n);
            const int heard = earlier.back();
            rig.engine.reshuffleAfter(Kind::MIDI, heard);
            const auto &order = rig.engine.order(Kind::MIDI);
            ASSERT_TRUE(isPermutation(order, n));
            ASSERT_NE(order[0], heard) << "seed " << seed;
            std::vector<int> slots;
            for (int k = 0; k < n; ++k)
                slots.push_back(static_cast<int>(std::find(earlier.begin(), earlier.end(), order[k]) - earlier.begin()));
            ++firstFromSlot[static_cast<std::size_t>(slots[0])];
            if (n == 3)
                ++orders[slots];
        }
        EXPECT_EQ(firstFromSlot.back(), 0);
        // A fair draw of kRuns stays well within 10% of its expectation (many standard deviations).
        const double each = double(kRuns) / (n - 1);
        for (int slot = 0; slot + 1 < n; ++slot)
            EXPECT_NEAR(firstFromSlot[static_cast<std::size_t>(slot)], each, 0.1 * each) << "slot " << slot;
        if (n == 3) {
            EXPECT_EQ(orders.size(), 4u);
            for (const auto &[slots, count] : orders)
                EXPECT_NEAR(count, kRuns / 4.0, 0.1 * kRuns / 4.0);
        }
    }
}

TEST(Reshuffle, TheWrapOfAPlayingListNeverRepeatsTheLastSong)
{
    // Played through the engine with Random Reshuffle: the first song of each new pass differs from the
    // last of the pass before, however the draws fall.
    for (const int n : {2, 3, 4}) {
        for (int seed = 0; seed < 300; ++seed) {
            GeneratorDraws random(static_cast<std::uint64_t>(seed));
            EngineRig rig(random);
            Options options = rig.engine.options();
            options.RandomPlay = options.RepeatPlay = options.Reshuffle = true;
            rig.engine.setOptions(options);
            rig.engine.setSongLists(musicSongs(n), {});
            rig.engine.CreateSongLists();
            rig.engine.StartPlaying();
            for (int song = 0; song < 3 * n; ++song) {
                rig.midi.endSong();
                rig.queue.drain();
            }
            const QStringList played = rig.midi.played();
            ASSERT_EQ(played.size(), 3 * n + 1);
            for (int pass = 1; pass <= 3; ++pass)
                EXPECT_NE(played[pass * n], played[pass * n - 1]) << "n " << n << " seed " << seed << " pass " << pass;
        }
    }
}

/*
 * Checks a table that maps file ids, each a volume and an index, to the first name they were added
 * with. TModel feeds every addition to both the table and a std::map and compares the answers at
 * once, then looks up all ids again at the end, when growth may have moved entries. The cases aim
 * at id extremes, odd and very long names, colliding indices and sheer size. A last test covers
 * ids added under a name that is already stored.
 */
#include "recoding/KnownFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace trovask {
namespace {

// Every id added, with the name it must answer, against the table's answers.
struct TModel {
  TKnownFiles Known;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> Names;

  // The asserts leave only this function when they fail, so the caller has to check for a fatal
  // failure itself.
  void Add(const TFileId& Id, const std::string& Name) {
    TKnownFiles::TName Stored = 0;
    const bool Added = Known.Add(Id, Name, Stored);
    // emplace leaves an existing entry alone, so It->second is the first name given to this id,
    // which the table must also return for a repeat.
    const auto [It, Inserted] = Names.emplace(std::pair{Id.Volume, Id.Index}, Name);
    ASSERT_EQ(Added, Inserted) << Name;
    ASSERT_EQ(Known.NameOf(Stored), It->second) << Name;
  }

  void ExpectAll() const {
    // Equal counts rule out extra entries, which looking up the model's own ids could not reveal.
    ASSERT_EQ(Known.Count(), Names.size());
    for (const auto& [Key, Name] : Names) {
      const auto Found = Known.Find(TFileId{Key.first, Key.second});
      ASSERT_TRUE(Found) << Name;
      ASSERT_EQ(Known.NameOf(*Found), Name);
    }
  }
};

struct TCase {
  const char* Name;
  // Order matters, since the first name given to an id wins.
  std::vector<std::pair<TFileId, std::string>> Adds;
};

std::vector<TCase> Cases() {
  std::vector<TCase> All;
  All.push_back({"second name keeps the first",
                 {{{1, 7}, "/a/x.txt"}, {{1, 7}, "/b/y.txt"}, {{1, 8}, "/a/z.txt"}}});
  All.push_back({"same index on two volumes",
                 {{{1, 7}, "/a/x.txt"},
                  {{2, 7}, "/b/x.txt"},
                  {{0, 7}, "/c/x.txt"},
                  {{~std::uint64_t{0}, 7}, "/d/x.txt"}}});
  All.push_back({"index zero and the largest",
                 {{{0, 0}, "/a/0.txt"}, {{0, ~std::uint64_t{0}}, "/a/max.txt"}}});
  All.push_back({"names without a folder, empty, with backslashes",
                 {{{1, 1}, "x.txt"},
                  {{1, 2}, ""},
                  {{1, 3}, "C:\\a\\b\\x.txt"},
                  {{1, 4}, "C:\\a\\b\\y.txt"},
                  {{1, 5}, "/"},
                  {{1, 6}, "/a/"}}});
  // Folders met again after another one, as a walk returns to a folder.
  All.push_back({"folders interleaved",
                 {{{1, 1}, "/a/1"},
                  {{1, 2}, "/b/2"},
                  {{1, 3}, "/a/3"},
                  {{1, 4}, "/ab/4"},
                  {{1, 5}, "/a/5"}}});
  // Longer than one piece of the arena, and than a block of it.
  All.push_back({"long names",
                 {{{1, 1}, std::string("/").append(70000, 'f').append("/x.txt")},
                  {{1, 2}, std::string("/").append(70000, 'f').append("/y.txt")},
                  {{1, 3}, std::string("/d/").append(300000, 'n')},
                  {{1, 4}, std::string(65535, 'e')},
                  {{1, 5}, std::string(65536, 'e')}}});
  // Indices that differ only above the bits a small table looks at.
  TCase Collisions{"indices alike in their low bits", {}};
  // The low 40 bits are zero in all these indices, and 3000 shifted by 40 still fits in 64 bits,
  // so they stay distinct.
  for (std::uint64_t I = 0; I < 3000; ++I)
    Collisions.Adds.push_back({{1, I << 40}, std::string("/c/").append(std::to_string(I))});
  All.push_back(std::move(Collisions));
  // Many ids, through several growths, in many folders on three volumes.
  TCase Many{"many ids and names", {}};
  // The fixed seed gives the same ids in every run, so a failure can be repeated.
  std::mt19937_64 Random(20);
  for (int I = 0; I < 200000; ++I) {
    // Draws from 450,000 possible ids, so among 200,000 additions many are new and many are
    // repeats. Braces evaluate from left to right, which fixes which draw becomes the volume.
    const TFileId Id{Random() % 3, Random() % 150000};
    // The folder changes after every 97 names, which gives 2,062 folders.
    Many.Adds.push_back({Id, std::string("/v/d")
                                 .append(std::to_string(I / 97))
                                 .append("/f")
                                 .append(std::to_string(I))});
  }
  All.push_back(std::move(Many));
  return All;
}

TEST(KnownFiles, AnswersAsAMapOfFirstNames) {
  for (const TCase& Case : Cases()) {
    SCOPED_TRACE(Case.Name);
    TModel Model;
    // Looks up an id in a table that has never held anything.
    EXPECT_FALSE(Model.Known.Find(TFileId{1, 7}));
    for (const auto& [Id, Name] : Case.Adds) {
      Model.Add(Id, Name);
      // Stops at the first mismatch, as later additions would only repeat it.
      if (testing::Test::HasFatalFailure()) return;
    }
    Model.ExpectAll();
    // No case uses volume 5 or the index below, so both lookups must miss even in a full table.
    EXPECT_FALSE(Model.Known.Find(TFileId{5, 7}));
    EXPECT_FALSE(Model.Known.Find(TFileId{1, 12345678901}));
  }
}

TEST(KnownFiles, AnotherIdUnderAStoredNameKeepsAnIdMetBefore) {
  TKnownFiles Known;
  TKnownFiles::TName First = 0;
  TKnownFiles::TName Second = 0;
  ASSERT_TRUE(Known.Add(TFileId{1, 1}, "/a/first.txt", First));
  ASSERT_TRUE(Known.Add(TFileId{1, 2}, "/a/second.txt", Second));

  // A new text under its file's name; an id met before keeps its own.
  EXPECT_TRUE(Known.AddUnder(TFileId{1, 3}, First));
  EXPECT_FALSE(Known.AddUnder(TFileId{1, 2}, First));
  // The id was added under First just above, and a later call cannot move it to Second.
  EXPECT_FALSE(Known.AddUnder(TFileId{1, 3}, Second));

  EXPECT_EQ(Known.NameOf(*Known.Find(TFileId{1, 3})), "/a/first.txt");
  EXPECT_EQ(Known.NameOf(*Known.Find(TFileId{1, 2})), "/a/second.txt");
  // Three ids share two names; the refused additions are not counted.
  EXPECT_EQ(Known.Count(), 3u);
  TKnownFiles::TName Stored = 0;
  EXPECT_FALSE(Known.Add(TFileId{1, 3}, "/b/other.txt", Stored));
  // A refused Add still fills Stored, with the name the id already has and not the one offered.
  EXPECT_EQ(Stored, First);
}

}  // namespace
}  // namespace trovask

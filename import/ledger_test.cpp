#include "import/ledger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/import_driver.h"
#include "import/import_test_util.h"
#include "import/sha256.h"
#include "isam/engine_test_util.h"
#include "tests/support/fake_desktop_test_util.h"

namespace tvn {
namespace import {
namespace {

// FIPS 180-4 examples, whole and fed in uneven pieces (the padding falls
// in the last block and in a block of its own).
TEST(Sha256Test, KnownDigests) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.update(c.text.data(), c.text.size());
    EXPECT_EQ(whole.hexDigest(), c.digest) << c.text.size();
    Sha256 pieces;
    for (size_t at = 0, step = 1; at < c.text.size(); at += step, step = step * 2 + 1) {
      pieces.update(c.text.data() + at, std::min(step, c.text.size() - at));
    }
    EXPECT_EQ(pieces.hexDigest(), c.digest) << c.text.size();
  }
}

LedgerEntry entry(char hashDigit, uint32_t place, const std::string& name) {
  LedgerEntry e;
  e.hash = std::string(64, hashDigit);
  e.place = place;
  e.time = 1797624000;
  e.file = "batch.zlv";
  e.name = name;
  return e;
}

// What a reader makes of good lines, a torn last line and damage before
// the last line.
TEST(LedgerTest, LinesReadAsWrittenTornOrDamaged) {
  const std::string a = ledgerLine(entry('a', 1, "DOE, JANE"));
  const std::string b = ledgerLine(entry('b', 2, "ROE,\tRICHARD"));  // the tab becomes a blank
  std::string flipped = b;
  flipped[70] = flipped[70] == '1' ? '2' : '1';
  const struct {
    std::string text;
    size_t entries;
    std::vector<size_t> damaged;
    bool torn;
  } cases[] = {
      {"", 0, {}, false},
      {a + b, 2, {}, false},
      {a + b.substr(0, 30), 1, {}, true},         // stopped in the middle of an append
      {a + b.substr(0, b.size() - 1), 1, {}, true},  // the LF was never written
      {a + flipped, 1, {}, true},
      {flipped + a, 1, {1}, false},
      {a + "garbage\n" + b, 2, {2}, false},
  };
  for (const auto& c : cases) {
    const LedgerContents got = parseLedger(c.text);
    EXPECT_EQ(got.entries.size(), c.entries) << c.text;
    EXPECT_EQ(got.damagedLines, c.damaged) << c.text;
    EXPECT_EQ(got.tornTail, c.torn) << c.text;
  }
  const LedgerContents read = parseLedger(a + b);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[1].name, "ROE, RICHARD");
  EXPECT_EQ(read.entries[1].place, 2u);
  EXPECT_EQ(read.entries[1].time, 1797624000);
}

class LedgerFileTest : public isam::testing::EngineTest {
 protected:
  LedgerFileTest() { initEngine_ = false; }
  platform::Env* env() { return isam::testing::env(); }
  std::string ledgerText() { return isam::testing::readFile(kLedgerName); }
};

// Appends survive a reload; an append after a torn tail cuts the tail off;
// damage before the last line is copied aside, the good lines stay, and the
// status log says so.
TEST_F(LedgerFileTest, AppendsTornTailsAndDamage) {
  {
    Ledger ledger;  // its handle is closed at the end of the block (Windows)
    ledger.load(env(), "");
    EXPECT_TRUE(ledger.entries().empty());
    ASSERT_EQ(ledger.append(entry('a', 1, "ONE")), platform::kOk);
    ASSERT_EQ(ledger.append(entry('a', 2, "TWO")), platform::kOk);
  }
  const std::string two = ledgerText();
  ASSERT_EQ(platform::writeWholeFile(env(), kLedgerName, two + "half a li"), platform::kOk);
  {
    Ledger again;
    again.load(env(), "");
    EXPECT_NE(again.find(std::string(64, 'a'), 2), nullptr);
    EXPECT_EQ(again.find(std::string(64, 'a'), 3), nullptr);
    EXPECT_EQ(again.find(std::string(64, 'b'), 1), nullptr);
    ASSERT_EQ(again.append(entry('a', 3, "THREE")), platform::kOk);
  }
  EXPECT_EQ(ledgerText(), two + ledgerLine(entry('a', 3, "THREE")));
  EXPECT_EQ(statusLog(), "");

  const std::string damaged = "not a ledger line\n" + ledgerText();
  ASSERT_EQ(platform::writeWholeFile(env(), kLedgerName, damaged), platform::kOk);
  Ledger repaired;
  repaired.load(env(), "");
  EXPECT_EQ(repaired.entries().size(), 3u);
  EXPECT_EQ(isam::testing::readFile(std::string(kLedgerName) + ".bad"), damaged);
  EXPECT_EQ(ledgerText(), damaged.substr(damaged.find('\n') + 1));
  EXPECT_NE(statusLog().find("Import ledger damaged (1 line(s) unreadable, first line 1)"),
            std::string::npos)
      << statusLog();
}

// One run at a time per export file identity; another file is free.
TEST_F(LedgerFileTest, IdentityIsClaimedByOneRunAtATime) {
  Ledger first, second, other;
  ASSERT_EQ(first.claimFile(env(), "", std::string(64, 'a')), platform::kOk);
  EXPECT_EQ(second.claimFile(env(), "", std::string(64, 'a')), platform::kErrLockViolation);
  EXPECT_EQ(other.claimFile(env(), "", std::string(64, 'b')), platform::kOk);
}

// Through the ledger, a file imported again adds only the patients that did
// not arrive the first time, and completes one that arrived without all its
// parts, under its number; a patient without a last name takes no place.
TEST_F(LedgerFileTest, FileImportedAgainAddsOnlyWhatWasMissing) {
  const ImportDatabase db = testing::testDatabase();
  testing::MemStore store(db);
  testing::MemEnv documents;
  documents.folders.insert("D:\\db\\EDocuments");
  support::RecordingDesktop desktop;
  const std::string hash(64, 'c');
  const char* const names[] = {"ADAMS", "", "BAKER", "CLARK"};
  // The first time, BAKER's Patient record and CLARK's alert cannot be
  // added.
  bool refuse = true;
  store.beforeAdd = [&](int16_t file, const uint8_t* rec) -> isam::ErrorNumber {
    if (!refuse) return 0;
    if (file == db.patientFile && schema::getText(rec, schema::patient::kLastName) == "BAKER") {
      return isam::error::kDuplicateKey;
    }
    if (file == db.alertFile &&
        schema::getText(rec, schema::alert::kText).compare(0, 5, "CLARK") == 0) {
      return isam::error::kWriteFailed;
    }
    return 0;
  };
  struct Counts {
    int added, incomplete, already;
  };
  auto importOnce = [&]() {
    PatientImporter importer(db, &documents, &desktop, &store);
    Ledger ledger;
    ledger.load(env(), "");
    LedgerSink sink(&importer, &ledger, env(), hash, "batch.zlv");
    sink.reset();
    for (const char* name : names) {
      sink.commit();
      sink.map("Patient_LastName", name);
      sink.map("Patient_FirstName", "Pat");
    }
    sink.commit();
    return Counts{sink.added(), sink.incomplete(), sink.alreadyImported()};
  };
  Counts c = importOnce();
  EXPECT_EQ(c.added, 2);
  EXPECT_EQ(c.incomplete, 2);
  EXPECT_EQ(c.already, 0);
  EXPECT_EQ(store.of(db.alertFile).size(), 1u);
  refuse = false;
  c = importOnce();
  EXPECT_EQ(c.added, 1);  // BAKER
  EXPECT_EQ(c.incomplete, 0);
  EXPECT_EQ(c.already, 2);  // ADAMS, and CLARK completed
  c = importOnce();
  EXPECT_EQ(c.added, 0);
  EXPECT_EQ(c.incomplete, 0);
  EXPECT_EQ(c.already, 3);
  EXPECT_EQ(store.of(db.patientFile).size(), 3u);
  ASSERT_EQ(store.of(db.alertFile).size(), 3u);
  EXPECT_EQ(schema::getText(store.of(db.alertFile)[2].data(), schema::alert::kText),
            "CLARK, Pat ID# 2 imported via intake form");
  EXPECT_EQ(store.of(db.edocumentFile).size(), 3u);

  Ledger last;
  last.load(env(), "");
  for (uint32_t place : {1u, 2u, 3u}) {
    const LedgerEntry* e = last.find(hash, place);
    ASSERT_NE(e, nullptr) << place;
    EXPECT_EQ(e->missing, 0u) << place;
  }
  EXPECT_EQ(last.find(hash, 3)->name, "CLARK, Pat");
  EXPECT_EQ(last.find(hash, 3)->number, 2);
  EXPECT_EQ(importSummary(0, 0, 3),
            "0 patient(s) added to TALVORN...\n3 patient(s) of this file were already imported.");
}

}  // namespace
}  // namespace import
}  // namespace tvn

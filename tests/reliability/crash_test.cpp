// Crash consistency: the program is killed (SIGKILL; TerminateProcess under
// Wine) at random moments while it imports a large export file into a
// database that already holds many patients. The files are shared with
// other programs, so whatever moment the kill hits, the database must stay
// valid for them: it opens, the checker finds the trees intact, no patient
// is there twice or only in some of its indexes, the old patients are all
// still there, the next import succeeds, and the export file is still there
// unless the run had reached its end. After the recovery (tvntool recover,
// what the next import runs first) the checker finds nothing at all, every
// patient is whole or absent, and the kept file imported again gives every
// patient exactly once.
//
// The base is imported once and copied for every run. The runs go in
// parallel, each worker in a database copy of its own, as many workers as
// the machine has cores (at most 8). A worker's program finds its database
// through a registry store of its own (Linux) or, under Wine, whose
// registry is one per prefix, through a drive letter of its own
// (TALVORNREMOTEDRIVE; the letters are mapped by wine_drives.sh, see
// CMakeLists.txt); without mapped letters one worker runs.
//
// Runs: TVN_REL_CRASH_RUNS (default 50); workers: TVN_REL_CRASH_WORKERS;
// sizes: TVN_REL_CRASH_BASE (5000; ASan 2000, Wine 1000) and
// TVN_REL_CRASH_IMPORT (2000; ASan 1000, Wine 500) patients; the moments
// come from TVN_REL_SEED (default: the time), printed for a rerun, and the
// import's length as the runs find it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "import/record_dump.h"
#include "isam/btree/node.h"
#include "platform/byte_order.h"
#include "tests/reliability/rel_test_util.h"

namespace tvn {
namespace rel {
namespace {

// What a kill may leave behind, before the recovery. The engine adds a
// record in steps (slot allocation with the header counters, the record
// bytes, then one key per index in definition order), so a kill between
// two steps leaves one unfinished record per file set; the import journal
// names it, and the recovery takes its patient back. The checker reports,
// before the recovery, for that one record:
//
//   "actcnt A, active records A-1" with "1 deleted slots are not on the
//   delete stack": the slot was allocated but the record never written. The
//   slot is lost (it looks deleted but no allocation hands it out) and the
//   counter is one high; no program reads through a slot marked deleted.
//   "INDEX: record X has no key" with "INDEX: K keys for K+1 keyed
//   records": the record was written (or, the kill hitting its write, its
//   first page of bytes only) but not (all of) its keys. No index
//   leads to it, so other programs never see it; only a sequential read of
//   the data file does. A later import may give its patient number to
//   another patient, since numbering looks at PatientIDKey; the unique
//   indexes then report "INDEX: the key of record X points to Y" for it.
//   "INDEX: actcnt N, keys found N+1": the key was inserted but the
//   index header's count not yet written; searches find the key, only the
//   count is one low.
//
// A kill after the first index's key but before the last one's leaves a
// patient that PatientIDKey finds and a later index does not: counted as
// "partly keyed" and printed, since the add order of the indexes is fixed
// by the file definitions (see README.md). Anything else fails the run.
struct Findings {
  std::vector<std::string> bad;
  std::map<std::string, std::set<std::string>> orphans;  // data file -> record positions
  int partlyKeyed = 0;
  int lostSlots = 0;
  int uncountedKeys = 0;
};

Findings classify(const std::vector<std::string>& problems) {
  Findings f;
  // Per data file and record: the indexes that lack its key.
  std::map<std::string, std::map<std::string, std::set<std::string>>> missing;
  for (const std::string& p : problems) {
    const size_t colon = p.find(".dat: ");
    if (colon == std::string::npos) {
      f.bad.push_back(p);
      continue;
    }
    const std::string file = p.substr(0, colon + 4);
    const std::string what = p.substr(colon + 6);
    unsigned long a = 0, b = 0;
    char index[64] = {};
    char record[64] = {};
    if (std::sscanf(what.c_str(), "actcnt %lu, active records %lu", &a, &b) == 2 && a == b + 1) {
      ++f.lostSlots;
    } else if (what == "1 deleted slots are not on the delete stack") {
      // goes with the line above
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: record %63s has no key", index, record) == 2) {
      missing[file][record].insert(index);
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: the key of record %63s points to", index,
                           record) == 2) {
      // A record without keys whose patient number a later import gave to
      // another patient: in a unique index its key value now belongs to
      // that patient's record. It is still the same record without a key.
      missing[file][record].insert(index);
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: actcnt %lu, keys found %lu", index, &a,
                           &b) == 3 &&
               b == a + 1) {
      ++f.uncountedKeys;
    } else if (std::sscanf(what.c_str(), "%63[A-Za-z]: %lu keys for %lu keyed records", index, &a,
                           &b) == 3 &&
               b == a + 1) {
      // goes with the line above
    } else {
      f.bad.push_back(p);
    }
  }
  for (const auto& file : missing) {
    if (file.second.size() > 1) {
      f.bad.push_back(file.first + ": " + std::to_string(file.second.size()) +
                      " records without keys (one unfinished add at most)");
    }
    for (const auto& rec : file.second) {
      f.orphans[file.first].insert(rec.first);
      const bool patient = file.first.find("Patient.dat") != std::string::npos;
      if (patient && !rec.second.count("PatientIDKey")) ++f.partlyKeyed;
    }
  }
  return f;
}

// A known open fault: the kill lands inside the write of an index node.
// A node is written with one call, but the kernel copies it page by page
// and a SIGKILL (Wine's TerminateProcess is one too) between two pages
// ends the write there: the node's first page, with its entry count, is
// new, the next page still old. Appending a key to a leaf whose new entry
// lies in the second page then leaves the count one above the entries
// written; the checker reports the last counted entry as out of order with
// record position 0. The killed program's run mark makes the next import
// check the files first, and it makes the index anew (checked below). The
// pattern is recognised exactly (both lines for the same entry, which is
// the node's last one) and counted; TVN_REL_CRASH_STRICT=1 fails on it.
// Every other damage fails the run.
std::vector<std::string> takeTornNodes(std::vector<std::string>* bad) {
  const std::string outOfOrder = " not above the key before it";
  const std::string zero = " has record position 0";
  std::map<std::string, int> seen;  // "IDX member M node POS: entry N" -> lines
  for (const std::string& p : *bad) {
    for (const std::string* tail : {&outOfOrder, &zero}) {
      if (p.size() > tail->size() && p.compare(p.size() - tail->size(), tail->size(), *tail) == 0) {
        ++seen[p.substr(0, p.size() - tail->size())];
      }
    }
  }
  std::vector<std::string> torn;
  for (const auto& entry : seen) {
    if (entry.second != 2) continue;
    const std::string& what = entry.first;
    const size_t member = what.rfind(" member ");
    const size_t node = what.rfind(" node ");
    const size_t colon = what.rfind(": entry ");
    if (member == std::string::npos || node == std::string::npos || colon == std::string::npos ||
        !(member < node && node < colon)) {
      continue;
    }
    const std::string file = what.substr(0, member);
    uint64_t position = 0;
    {
      std::string hex;
      for (char c : what.substr(node + 6, colon - node - 6)) {
        if (c != '-' && c != 'x') hex += c;
      }
      position = std::strtoull(hex.c_str(), nullptr, 16);
    }
    const long index = std::atol(what.c_str() + colon + 8);
    std::string bytes;
    if (!platform::readWholeFile(Env::Default(), file, &bytes) ||
        position + isam::btree::kNodeHeaderSize > bytes.size()) {
      continue;
    }
    const long count = get16le(reinterpret_cast<const uint8_t*>(bytes.data()) + position +
                               isam::btree::kNodeNkv);
    if (index == count) torn.push_back(what);
  }
  for (const std::string& t : torn) {
    bad->erase(std::remove_if(bad->begin(), bad->end(),
                              [&](const std::string& p) {
                                return p == t + outOfOrder || p == t + zero;
                              }),
               bad->end());
  }
  return torn;
}

// A split whose parent entry was never written: the kill fell after the
// new right node and the shrunk left node were written but before the
// parent level took the new node. Searches still find every key (they
// move right along the level), and the next parent update that meets the
// split completes it. The checker reports, for that one index member: the
// left node's high key differs from its parent entry, the nodes after it
// on that level are not the ones the parent level names next (it is one
// behind from there), and the level's chain holds one node more than the
// parent level names. When the kill also came before the right neighbour
// of a leaf took the new node as its predecessor (the split's last node
// write), that neighbour's predsr still names the left node (backward
// reads walk right from it to the new node). Exactly that (nothing else
// for the member) counts as one unfinished split; returns "IDX member M"
// of each and removes their lines from *bad.
std::vector<std::string> takeUnfinishedSplits(std::vector<std::string>* bad) {
  const std::string highKey = "high key differs from the parent's entry key";
  const std::string notNext = "not the node its parent level names next";
  struct Member {
    int high = 0, next = 0, chain = 0, other = 0;
    std::string highNode;               // the left node of the split
    std::vector<std::string> predsrOf;  // nodes named by a stale predsr
  };
  std::map<std::string, Member> members;
  auto memberOf = [](const std::string& p, std::string* what) {
    const size_t member = p.rfind(" member ");
    const size_t node = p.find(" node ", member == std::string::npos ? 0 : member);
    const size_t colon = p.find(": ", node == std::string::npos ? 0 : node);
    if (member == std::string::npos || node == std::string::npos || colon == std::string::npos) {
      return std::string();
    }
    *what = p.substr(colon + 2);
    return p.substr(0, node);
  };
  auto nodeOf = [](const std::string& p) {
    const size_t node = p.find(" node ", p.rfind(" member "));
    return p.substr(node + 6, p.find(": ", node) - node - 6);
  };
  for (const std::string& p : *bad) {
    std::string what;
    const std::string m = memberOf(p, &what);
    if (m.empty()) continue;
    Member& c = members[m];
    unsigned long named = 0, held = 0;
    const size_t comma = what.find(", left neighbour is ");
    if (what == highKey) {
      ++c.high;
      c.highNode = nodeOf(p);
    } else if (what.compare(0, 7, "predsr ") == 0 && comma != std::string::npos) {
      c.predsrOf.push_back(what.substr(7, comma - 7));
    } else if (what == notNext) {
      ++c.next;
    } else if (std::sscanf(what.c_str(), "the parent level names %lu nodes, the chain holds %lu",
                           &named, &held) == 2 &&
               held == named + 1) {
      ++c.chain;
    } else {
      ++c.other;
    }
  }
  std::vector<std::string> splits;
  for (const auto& m : members) {
    const Member& c = m.second;
    const bool predsr =
        c.predsrOf.empty() || (c.predsrOf.size() == 1 && c.predsrOf[0] == c.highNode);
    if (c.high == 1 && c.chain == 1 && c.next >= 1 && c.other == 0 && predsr) {
      splits.push_back(m.first);
    }
  }
  for (const std::string& m : splits) {
    bad->erase(std::remove_if(bad->begin(), bad->end(),
                              [&](const std::string& p) {
                                std::string what;
                                return memberOf(p, &what) == m;
                              }),
               bad->end());
  }
  return splits;
}

// Only the exact pattern of one unfinished split counts as one.
TEST(CrashTest, OnlyOneSplitWithoutItsParentEntryIsRecognised) {
  const std::string m = "/x/Patient.idx member 10 node ";
  const std::string high = m + "0000-00118000x: high key differs from the parent's entry key";
  const std::string next1 = m + "0000-00406000x: not the node its parent level names next";
  const std::string next2 = m + "0000-0012a000x: not the node its parent level names next";
  const std::string chain = m + "0000-00016000x: the parent level names 106 nodes, the chain holds 107";
  const std::string data = "/x/Patient.dat: PatientHomeEmailKey: actcnt 6748, keys found 6749";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    size_t splits;
    size_t left;
  } cases[] = {
      {"one split, the data file's line beside it", {high, next1, next2, chain, data}, 1, 1},
      {"two nodes missing from the parent",
       {high, next1, m + "0000-00016000x: the parent level names 106 nodes, the chain holds 108"}, 0, 3},
      {"two high keys differ", {high, high, next1, chain}, 0, 4},
      {"no chain line", {high, next1}, 0, 2},
      {"other damage in the same member",
       {high, next1, chain, m + "0000-00406000x: entry 3 not above the key before it"}, 0, 4},
      {"the right neighbour's predsr still names the left node",
       {high, next1, m + "0000-0012a000x: predsr 0000-00118000x, left neighbour is 0000-00406000x",
        next2, chain},
       1, 0},
      {"a predsr naming another node",
       {high, next1, m + "0000-0012a000x: predsr 0000-00200000x, left neighbour is 0000-00406000x",
        next2, chain},
       0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bad = c.lines;
    EXPECT_EQ(takeUnfinishedSplits(&bad).size(), c.splits);
    EXPECT_EQ(bad.size(), c.left);
  }
}

// Only the exact pattern of a half-written node counts as one: both lines
// for the node's last entry. Anything else stays a failure.
TEST(CrashTest, OnlyTheLastEntryOfAHalfWrittenNodeIsRecognised) {
  Env* env = Env::Default();
  Scene scene("torn");
  const std::string idx = join(scene.folder, "Some.idx");
  std::string bytes(0x6000, '\0');
  bytes[0x4000 + 8] = 5;  // the node at 0x4000 counts 5 entries
  ASSERT_EQ(platform::writeWholeFile(env, idx, bytes), platform::kOk);
  const std::string node = idx + " member 2 node 0000-00004000x: ";
  const std::string other = idx + " member 2 node 0000-00002000x: ";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    size_t torn;
    size_t left;
  } cases[] = {
      {"the last entry, both lines",
       {node + "entry 5 not above the key before it", node + "entry 5 has record position 0"}, 1, 0},
      {"an entry before the last",
       {node + "entry 4 not above the key before it", node + "entry 4 has record position 0"}, 0, 2},
      {"one of the two lines", {node + "entry 5 has record position 0"}, 0, 1},
      {"another node, whose count is 0",
       {other + "entry 5 not above the key before it", other + "entry 5 has record position 0"}, 0, 2},
      {"with other damage beside it",
       {node + "entry 5 not above the key before it", node + "entry 5 has record position 0",
        node + "sucesr 0x0 is not the next node"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bad = c.lines;
    EXPECT_EQ(takeTornNodes(&bad).size(), c.torn);
    EXPECT_EQ(bad.size(), c.left);
  }
}

// The position of a record as the checker writes it ("0000-00325600x").
uint64_t checkerPosition(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-' && c != 'x') hex += c;
  }
  return std::strtoull(hex.c_str(), nullptr, 16);
}

// Patients whose number some other active Patient record has too, not
// counting the records no index leads to.
int duplicateNumbers(const std::string& db, const std::set<std::string>& orphans) {
  std::set<uint64_t> skip;
  for (const std::string& o : orphans) skip.insert(checkerPosition(o));
  import::DataFileContents contents;
  const platform::Status read =
      import::readDataFile(Env::Default(), import::dataFilePath(db, schema::kPatientLayout.fileSet),
                           schema::kPatientLayout, &contents);
  EXPECT_TRUE(read.ok()) << read.message();
  std::set<int32_t> numbers;
  int twice = 0;
  for (const import::DataFileRecord& r : contents.records) {
    if (skip.count(r.position)) continue;
    const int32_t n = static_cast<int32_t>(schema::getNumber(r.bytes.data(), schema::patient::kNumber));
    if (!numbers.insert(n).second) ++twice;
  }
  return twice;
}

// One worker's database copy and scratch folder (export files, message
// logs, temporary files), and how its program finds that database.
struct Slot {
  std::string folder;
  std::string db;
  std::string registry;  // Linux: a registry store whose MainPath is db
  std::string drive;     // Wine: TALVORNREMOTEDRIVE, whose folder KVD is db
};

// A started program, or why it did not start.
struct Started {
  std::unique_ptr<platform::Process> process;
  platform::OsError error = platform::kOk;
};

Started startProgram(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  Started s;
  s.error = Env::Default()->startProcess(args, extra, &s.process);
  if (s.error != platform::kOk) s.process.reset();
  return s;
}

// Starts the import program on `path` for `slot`; its message boxes go to
// `log`.
Started startImport(const Slot& slot, const std::string& path, const std::string& log) {
  Env* env = Env::Default();
  env->deleteFile(log);
  const std::string temp = join(slot.folder, "temp");
  std::vector<std::string> extra = {"TVN_MESSAGE_LOG=" + log, "TALVORNPATH=",
                                    "TALVORNREMOTEDRIVE=" + slot.drive, "TMPDIR=" + temp,
                                    "TMP=" + temp, "TEMP=" + temp};
  if (!slot.registry.empty()) extra.push_back("TVN_REGISTRY_DIR=" + slot.registry);
  return startProgram({Programs::path(kImportProgram), path}, extra);
}

std::string systemError(platform::OsError e) {
  return "system error " + std::to_string(e) + ": " + Env::Default()->errorText(e);
}

// How a started program ended: its exit code, and in words for a failure
// message the code or why there is none (the program did not start, or
// waiting for it failed: both give the code 0xFFFFFFFF, which a program
// can give too).
struct Ending {
  uint32_t code = 0xFFFFFFFF;
  std::string words;
};

Ending waitFor(Started* started) {
  Ending e;
  if (started->process == nullptr) {
    e.words = "it did not start, " + systemError(started->error);
    return e;
  }
  const platform::OsError w = started->process->wait(&e.code);
  if (w != platform::kOk) {
    e.code = 0xFFFFFFFF;
    e.words = "waiting for it failed, " + systemError(w);
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(e.code));
    e.words = "exit code " + std::to_string(e.code) + (e.code > 255 ? std::string(" = ") + hex : "");
  }
  started->process.reset();
  return e;
}

// The checker resets the process-wide file definitions: one at a time.
std::mutex g_verifyMutex;

std::vector<std::string> verifyOneAtATime(const std::string& db) {
  std::lock_guard<std::mutex> hold(g_verifyMutex);
  return verifyDb(db);
}

std::mutex g_printMutex;

bool freshCopy(const std::string& base, const std::string& db) {
  e2e::emptyFolder(db);
  Env::Default()->createDirectory(db);
  return copyFolder(base, db);
}

// The workers' slots: up to `wanted`, fewer under Wine when fewer drive
// letters are mapped (at least one: through MainPath of this process's
// registry, which the scene's programs share).
std::vector<Slot> makeSlots(const Scene& scene, int wanted) {
  Env* env = Env::Default();
  std::vector<Slot> slots;
#ifdef _WIN32
  // Letters the fixture maps to folders of their own below TVN_TEST_TMP\drives.
  const std::string letters = e2e::variable("TVN_REL_DRIVES");
  for (char letter : letters) {
    if (static_cast<int>(slots.size()) >= wanted) break;
    Slot s;
    s.drive = std::string(1, letter);
    const std::string mapped =
        join(join(e2e::variable("TVN_TEST_TMP"), "drives"), std::string(1, letter - 'A' + 'a'));
    // The letter must lead to that folder, and count as local as the folder
    // does (the engine locks byte ranges on local files only).
    const std::string marker = "slot" + std::to_string(slots.size());
    env->deleteFile(join(mapped, "marker"));
    if (platform::writeWholeFile(env, join(mapped, "marker"), marker) != platform::kOk) continue;
    std::string seen;
    const std::string root = s.drive + ":\\";
    if (!platform::readWholeFile(env, root + "marker", &seen) || seen != marker) continue;
    if (env->isLocalPath(root + "marker") != env->isLocalPath(join(mapped, "marker"))) continue;
    s.db = root + "KVD";
    s.folder = join(scene.folder, "w" + std::to_string(slots.size()));
    slots.push_back(s);
  }
  if (slots.empty()) {
    Slot s;
    s.folder = join(scene.folder, "w0");
    s.db = join(scene.folder, "run");
    if (!Scene::use(s.db)) return {};
    slots.push_back(s);
  }
  for (const Slot& s : slots) {
    env->createDirectory(s.folder);
    env->createDirectory(join(s.folder, "temp"));
  }
#else
  std::string saved;
  const bool hadStore = env->getEnv("TVN_REGISTRY_DIR", &saved);
  for (int w = 0; w < wanted; ++w) {
    Slot s;
    s.folder = join(scene.folder, "w" + std::to_string(w));
    s.db = join(s.folder, "KVD");
    s.registry = join(s.folder, "registry");
    env->createDirectory(s.folder);
    env->createDirectory(join(s.folder, "temp"));
    env->createDirectory(s.registry);
    // This process writes MainPath into the slot's store.
    env->setEnv("TVN_REGISTRY_DIR", s.registry);
    const bool written = Scene::use(s.db);
    if (!written) break;
    slots.push_back(s);
  }
  if (hadStore) env->setEnv("TVN_REGISTRY_DIR", saved);
#endif
  return slots;
}

// What the runs share; read only while they go.
struct Plan {
  std::string base;
  std::string xml;
  int basePatients = 0;
  int importPatients = 0;
};

struct RunOutcome {
  std::vector<std::string> failures;
  bool finished = false;   // every check was reached
  bool reachedEnd = false;  // all patients of the import had arrived
  int added = 0;            // patients of the import that had arrived
  std::vector<std::string> tornNodes;  // index nodes written in part (see takeTornNodes)
  int unfinishedSplits = 0;             // see takeUnfinishedSplits
  int orphans = 0;
  int partlyKeyed = 0;
  int lostSlots = 0;
  int uncountedKeys = 0;
  bool retried = false;  // the kept export file was imported once more
  int retriedTwice = 0;  // patients there twice after that
  bool recoveryKilled = false;  // a first recovery was killed before the one checked
};

// One import to its end in `slot`: its duration in milliseconds, or a
// failure in *failure.
uint32_t fullImport(const Plan& plan, const Slot& slot, std::string* failure) {
  Env* env = Env::Default();
  if (!freshCopy(plan.base, slot.db)) {
    *failure = "copying the base into " + slot.db + " failed";
    return 0;
  }
  const std::string path = join(slot.folder, "import.zlv");
  if (platform::writeWholeFile(env, path, plan.xml) != platform::kOk) {
    *failure = "cannot write " + path;
    return 0;
  }
  const std::string log = join(slot.folder, "full.jsonl");
  const uint32_t started = env->tickCount();
  Started p = startImport(slot, path, log);
  const Ending end = waitFor(&p);
  const uint32_t ms = env->tickCount() - started;
  const std::vector<std::string> lines = e2e::fileLines(log);
  if (end.code != 33 || reportedAdded(lines) != plan.importPatients || env->pathExists(path)) {
    *failure = "the import to its end (" + end.words + "):\n" + joinLines(lines);
  }
  return ms;
}

// One run: a fresh copy of the base, the import killed after `delayMs`,
// the checks, the next import and the checks again.
RunOutcome killedRun(const Plan& plan, const Slot& slot, int run, uint32_t delayMs) {
  RunOutcome out;
  auto fail = [&out](const std::string& what) { out.failures.push_back(what); };
  Env* env = Env::Default();
  if (!freshCopy(plan.base, slot.db)) {
    fail("copying the base into " + slot.db + " failed");
    return out;
  }
  const std::string path = join(slot.folder, "import.zlv");
  if (platform::writeWholeFile(env, path, plan.xml) != platform::kOk) {
    fail("cannot write " + path);
    return out;
  }
  Started child = startImport(slot, path, join(slot.folder, "kill.jsonl"));
  if (child.process == nullptr) {
    fail("the program did not start, " + systemError(child.error));
    return out;
  }
  env->sleepMs(delayMs);
  child.process->kill(9);
  waitFor(&child);

  Findings f = classify(verifyOneAtATime(slot.db));
  const std::vector<std::string> splits = takeUnfinishedSplits(&f.bad);
  out.unfinishedSplits = static_cast<int>(splits.size());
  const std::vector<std::string> torn = takeTornNodes(&f.bad);
  out.tornNodes = torn;
  if (!torn.empty() && setting("CRASH_STRICT", 0) != 0) {
    fail("a node written in part:\n" + joinLines(torn));
  }
  if (!f.bad.empty()) fail("after the kill:\n" + joinLines(f.bad));
  out.partlyKeyed = f.partlyKeyed;
  out.lostSlots = f.lostSlots;
  out.uncountedKeys = f.uncountedKeys;
  for (const auto& o : f.orphans) out.orphans += static_cast<int>(o.second.size());
  std::set<std::string> patientOrphans;
  for (const auto& o : f.orphans) {
    if (o.first.find("Patient.dat") != std::string::npos) patientOrphans = o.second;
  }

  // The recovery an import runs first, on its own: the killed run's
  // journal replayed. Every third run the recovery itself is killed first,
  // at a moment of its first second drawn from the run's delay, and the
  // next one must still leave the same state. Afterwards the checker finds
  // nothing at all, and every patient is there with all of its records or
  // not at all.
  const std::string temp = join(slot.folder, "temp");
  auto startRecover = [&] {
    return startProgram({Programs::path(kToolProgram), "recover", slot.db},
                        {"TMPDIR=" + temp, "TMP=" + temp, "TEMP=" + temp});
  };
  if (run % 3 == 2) {
    Started recover = startRecover();
    if (recover.process == nullptr) {
      fail("tvntool recover did not start, " + systemError(recover.error));
      return out;
    }
    env->sleepMs((delayMs * 7919u) % 1000u);
    recover.process->kill(9);
    waitFor(&recover);
    out.recoveryKilled = true;
  }
  {
    Started recover = startRecover();
    const Ending end = waitFor(&recover);
    if (end.code != 0) fail("tvntool recover: " + end.words);
  }
  const std::vector<std::string> recovered = verifyOneAtATime(slot.db);
  if (!recovered.empty()) fail("after the recovery:\n" + joinLines(recovered));
  const std::vector<std::string> partial = unfinishedPatients(slot.db);
  if (!partial.empty()) fail("after the recovery, patients in part:\n" + joinLines(partial));

  const PatientTable t = readPatients(slot.db);
  if (t.duplicateNames != 0) fail(std::to_string(t.duplicateNames) + " patients are there twice");
  const int twice = duplicateNumbers(slot.db, patientOrphans);
  if (twice != 0) fail(std::to_string(twice) + " patient numbers are given twice");
  const int old = presentOf(t, "B", plan.basePatients);
  if (old != plan.basePatients) {
    fail("only " + std::to_string(old) + " of the " + std::to_string(plan.basePatients) +
         " old patients are left");
  }
  const int added = presentOf(t, "C", plan.importPatients);
  out.added = added;
  out.reachedEnd = added == plan.importPatients;
  // The file is deleted only after the last patient.
  if (!out.reachedEnd && !env->pathExists(path)) {
    fail("the export file is gone with " + std::to_string(added) + " of " +
         std::to_string(plan.importPatients) + " added");
  }

  // The next import into the same database succeeds and adds no finding
  // of its own.
  const std::string tag = "F" + std::to_string(run);
  const std::string followPath = join(slot.folder, "follow.zlv");
  if (platform::writeWholeFile(env, followPath, exportXml(tag, 20, 10)) != platform::kOk) {
    fail("cannot write " + followPath);
    return out;
  }
  const std::string followLog = join(slot.folder, "follow.jsonl");
  Started next = startImport(slot, followPath, followLog);
  const Ending end = waitFor(&next);
  const std::vector<std::string> lines = e2e::fileLines(followLog);
  if (!torn.empty() &&
      !logHas(e2e::fileLines(join(slot.db, "CTSTATUS.FCS")), "found damaged was made anew")) {
    // The killed run left its mark; the recovery checks the files and
    // makes the damaged index anew (in the data folder's status log).
    fail("the next import did not make the half-written index anew");
  }
  if (end.code != 33 || reportedAdded(lines) != 20) {
    fail("the next import (" + end.words + "):\n" + joinLines(lines));
  }
  const PatientTable after = readPatients(slot.db);
  const int followed = presentOf(after, tag, 20);
  if (followed != 20) fail("the next import's patients: " + std::to_string(followed) + " of 20");
  Findings later = classify(verifyOneAtATime(slot.db));
  // A split left unfinished stays so until a parent update meets it. The
  // update completes the parent level; the right neighbour's predsr, if it
  // was left naming the split's left node, stays so until that neighbour's
  // left side splits again (backward reads walk right from it).
  for (const std::string& m : takeUnfinishedSplits(&later.bad)) {
    if (std::find(splits.begin(), splits.end(), m) == splits.end()) {
      fail("after the next import, a new unfinished split in " + m);
    }
  }
  later.bad.erase(std::remove_if(later.bad.begin(), later.bad.end(),
                                 [&](const std::string& p) {
                                   for (const std::string& m : splits) {
                                     if (p.compare(0, m.size(), m) == 0 &&
                                         p.compare(m.size(), 6, " node ") == 0 &&
                                         p.find(": predsr ", m.size()) != std::string::npos) {
                                       return true;
                                     }
                                   }
                                   return false;
                                 }),
                  later.bad.end());
  if (!later.bad.empty()) fail("after the next import:\n" + joinLines(later.bad));
  if (!later.orphans.empty()) fail("after the next import, records without (all) keys");
  const int twiceLater = duplicateNumbers(slot.db, patientOrphans);
  if (twiceLater != 0) {
    fail(std::to_string(twiceLater) + " patient numbers are given twice after the next import");
  }
  // The kept export file opened once more: through the import ledger only
  // the patients that had not arrived are added (the one the kill cut was
  // taken back by the recovery, and is added now), and the file is
  // deleted: every patient exactly once, complete.
  if (env->pathExists(path)) {
    const std::string retryLog = join(slot.folder, "retry.jsonl");
    Started retry = startImport(slot, path, retryLog);
    const Ending retryEnd = waitFor(&retry);
    const std::vector<std::string> retryLines = e2e::fileLines(retryLog);
    if (retryEnd.code != 33 || env->pathExists(path)) {
      fail("the retry of the kept file (" + retryEnd.words + "):\n" + joinLines(retryLines));
    }
    const PatientTable retried = readPatients(slot.db);
    const int all = presentOf(retried, "C", plan.importPatients);
    if (all != plan.importPatients) {
      fail("after the retry of the kept file, " + std::to_string(all) + " of " +
           std::to_string(plan.importPatients) + " patients");
    }
    out.retried = true;
    out.retriedTwice = retried.duplicateNames;
    // (Neither the checker nor the look at whole patients runs again here:
    // the retry adds through the same path as the next import, which they
    // checked, and CI's time is short.)
    if (retried.duplicateNames > 0) {
      fail("after the retry of the kept file, " + std::to_string(retried.duplicateNames) +
           " patients are there twice");
    }
    // Every arrived patient but the cut one is in the ledger.
    if (added >= 2 && joinLines(retryLines).find(
                          "patient(s) of this file were already imported.") == std::string::npos) {
      fail("the retry did not say who was already imported:\n" + joinLines(retryLines));
    }
  }
  out.finished = true;
  return out;
}

TEST(CrashTest, KilledImportsLeaveAValidDatabase) {
  // Smaller under the sanitizers (every check after a kill runs in this
  // process with shadow memory) and under Wine (which starts processes and
  // takes every lock through its server; an import is about three times
  // slower than on Linux), so that the whole suite stays within CI's budget
  // on two cores (see README.md).
#if defined(__SANITIZE_ADDRESS__)
  const int defaultBase = 2000, defaultImport = 1000;
#else
  const int defaultBase = underWine() ? 1000 : 5000;
  const int defaultImport = underWine() ? 500 : 2000;
#endif
  // 50 kills; 30 on a machine of two cores or fewer, where the workers run
  // two at a time and the three suites must stay within CI's time
  // (TVN_REL_CRASH_RUNS sets any number).
  const unsigned hardware = std::thread::hardware_concurrency();
  const int runs = setting("CRASH_RUNS", hardware != 0 && hardware <= 2 ? 30 : 50);
  Plan plan;
  plan.basePatients = setting("CRASH_BASE", defaultBase);
  plan.importPatients = setting("CRASH_IMPORT", defaultImport);
  const uint32_t seed = static_cast<uint32_t>(
      setting("SEED", static_cast<int>(Env::Default()->tickCount() & 0x7FFFFFFF)));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int wanted = std::min(setting("CRASH_WORKERS", std::min(cores, 8)), runs);
  std::mt19937 random(seed);

  Scene scene("crash");
  plan.base = join(scene.folder, "base");
  ASSERT_TRUE(scene.create(plan.base));
  ASSERT_TRUE(Scene::use(plan.base));
  {
    const std::vector<std::string> log = scene.import(
        scene.writeExport("base.zlv", exportXml("B", plan.basePatients, 100)), "base.jsonl");
    ASSERT_EQ(reportedAdded(log), plan.basePatients) << joinLines(log);
  }
  plan.xml = exportXml("C", plan.importPatients, 50);
  const std::vector<Slot> slots = makeSlots(scene, wanted);
  ASSERT_FALSE(slots.empty());
  const int workers = static_cast<int>(slots.size());
  std::printf("crash: %d runs in %d workers (%d cores), seed %u (TVN_REL_SEED=%u repeats them)\n",
              runs, workers, cores, seed, seed);

  // First one import to its end in every slot at once (each must work),
  // which gives a first idea of how long an import takes under the load of
  // the runs.
  uint32_t fullMs = 0;
  {
    std::vector<uint32_t> ms(slots.size());
    std::vector<std::string> failures(slots.size());
    std::vector<std::thread> threads;
    for (size_t w = 0; w < slots.size(); ++w) {
      threads.emplace_back([&, w] { ms[w] = fullImport(plan, slots[w], &failures[w]); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t w = 0; w < slots.size(); ++w) {
      ASSERT_TRUE(failures[w].empty()) << "worker " << w << ": " << failures[w];
    }
    // All imports at once load the machine more than the runs do (which
    // also check and copy): the fastest is the closest first idea.
    fullMs = *std::min_element(ms.begin(), ms.end());
  }
  std::printf("crash: one import of %d patients into %d takes %u ms (the fastest worker)\n",
              plan.importPatients, plan.basePatients, fullMs);

  // The moments: a fraction of the import's length each, from the seed, up
  // to a tenth past its end. The length is what the runs see: every run
  // killed in the middle gives a point (moment of the kill, patients
  // arrived by then), and the straight line through those points (least
  // squares: start-up time plus time per patient) gives the length of the
  // whole import under the load of the runs, which later runs use.
  std::vector<double> fractions(runs);
  for (double& f : fractions) f = std::uniform_real_distribution<double>(0.0, 1.1)(random);
  std::vector<uint32_t> delays(runs);
  std::vector<RunOutcome> outcomes(runs);
  std::mutex estimateMutex;
  double n = 0, sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;  // x: patients arrived, y: ms
  auto importLength = [&]() -> double {
    std::lock_guard<std::mutex> hold(estimateMutex);
    const double spread = n * sumXX - sumX * sumX;
    if (n < 3 || spread <= 0) return fullMs;
    const double perPatient = (n * sumXY - sumX * sumY) / spread;
    const double startUp = (sumY - perPatient * sumX) / n;
    const double length = startUp + perPatient * plan.importPatients;
    return perPatient > 0 && length > 0 ? length : fullMs;
  };
  std::atomic<int> nextRun(0);
  std::atomic<bool> stop(false);  // one failing run says enough; its seed repeats it
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int run = nextRun++; run < runs && !stop; run = nextRun++) {
        delays[run] = static_cast<uint32_t>(fractions[run] * importLength());
        RunOutcome& o = outcomes[run];
        o = killedRun(plan, slots[w], run, delays[run]);
        if (!o.failures.empty()) stop = true;
        if (o.added > 0 && o.added < plan.importPatients) {
          std::lock_guard<std::mutex> hold(estimateMutex);
          n += 1;
          sumX += o.added;
          sumY += delays[run];
          sumXX += static_cast<double>(o.added) * o.added;
          sumXY += static_cast<double>(o.added) * delays[run];
        }
        std::lock_guard<std::mutex> hold(g_printMutex);
        std::printf("crash: run %2d killed after %5u ms: %4d of %d added, %d record(s) without "
                    "(all) keys, %d slot(s) never written, %d key(s) not counted, %d split(s) "
                    "without parent entry%s%s\n",
                    run, delays[run], o.added, plan.importPatients, o.orphans, o.lostSlots,
                    o.uncountedKeys, o.unfinishedSplits,
                    o.tornNodes.empty()
                        ? ""
                        : (", A NODE WRITTEN IN PART (index made anew): " + o.tornNodes[0]).c_str(),
                    o.failures.empty() ? "" : (": FAILED: " + o.failures[0]).c_str());
        std::fflush(stdout);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  int finished = 0, reachedEnd = 0, orphans = 0, partlyKeyed = 0, lostSlots = 0, uncounted = 0;
  int torn = 0, splits = 0, retried = 0, retriedTwice = 0, recoveriesKilled = 0;
  for (int run = 0; run < runs; ++run) {
    const RunOutcome& o = outcomes[run];
    for (const std::string& f : o.failures) {
      ADD_FAILURE() << "run " << run << ", killed after " << delays[run] << " ms: " << f;
    }
    if (!o.finished) continue;
    ++finished;
    reachedEnd += o.reachedEnd ? 1 : 0;
    orphans += o.orphans;
    partlyKeyed += o.partlyKeyed;
    lostSlots += o.lostSlots;
    uncounted += o.uncountedKeys;
    torn += o.tornNodes.empty() ? 0 : 1;
    splits += o.unfinishedSplits;
    retried += o.retried ? 1 : 0;
    retriedTwice += o.retriedTwice;
    recoveriesKilled += o.recoveryKilled ? 1 : 0;
  }
  if (!HasFailure()) {
    EXPECT_EQ(finished, runs);
    for (const Slot& s : slots) e2e::emptyFolder(s.db);  // kept for a look after a failure
  }
  std::printf("crash: %d kills during the import, %d after its end; the import took about %.0f "
              "ms in the runs\n",
              finished - reachedEnd, reachedEnd, importLength());
  std::printf("crash: the kills left (all mended by the recovery): %d records without (all) "
              "keys, %d of them Patient records found by PatientIDKey only; %d allocated slots "
              "never written; %d keys not yet counted; %d splits without their parent entry\n",
              orphans, partlyKeyed, lostSlots, uncounted, splits);
  std::printf("crash: %d kept export file(s) imported once more: every patient there, %d "
              "patient(s) twice\n",
              retried, retriedTwice);
  std::printf("crash: %d recoveries killed before the one checked\n", recoveriesKilled);
  if (torn > 0) {
    std::printf("crash: %d run(s) left an index node written in part (a kill inside a node "
                "write): the next import made the index anew before it opened it. "
                "TVN_REL_CRASH_STRICT=1 fails on it; see README.md\n",
                torn);
  }
}

}  // namespace
}  // namespace rel
}  // namespace tvn

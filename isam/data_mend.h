// Mending a data file's own header counters from its slots.
//
// The header of a data file counts what its slots hold: numrec (the last
// byte in use), phyrec (the last byte of the file), actcnt (active
// records), delstk (the top of the chain of deleted slots) and sernbr (the
// last serial number given out). A program stopped in the middle of an add
// leaves a counter one off; a program that held the file exclusively, whose
// header writes wait for its close, leaves the header as it was at its
// open while the records it added lie beyond numrec. The slots themselves
// are what the data file holds, so the header is made to agree with them:
//  - numrec reaches to the end of the last active slot below the file's
//    end (never lower than it was: deleted slots at the end stay in use);
//  - phyrec is the file's last byte when the file is longer;
//  - actcnt is the number of active slots below numrec;
//  - the delete stack must lead through deleted slots below numrec only,
//    without a loop, and hold every deleted slot below numrec; otherwise
//    it is chained anew through all of them in file order (the first is
//    the top), each slot's link rewritten;
//  - sernbr is at least the highest serial number a record holds.
// Each change is one warning line. Records are never changed.

#ifndef TVN_ISAM_DATA_MEND_H_
#define TVN_ISAM_DATA_MEND_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tvn {
namespace isam {

struct FCB;

// The mend in two halves, for a pass over the slots that another job makes
// (the index build): add() is given every slot below the end of the file in
// file order, then mend() changes the header image as mendDataHeader does.
class DataMend {
 public:
  explicit DataMend(const FCB& data);
  void add(uint64_t position, const uint8_t* slot);
  bool mend(FCB& data, std::vector<std::string>* warnings, std::string* why);

 private:
  uint32_t reclng_;
  int serialOffset_, serialLength_;
  bool extended_;
  uint64_t lastActiveEnd_ = 0, maxSerial_ = 0;
  // Every active slot lies below the new numrec (it reaches the last of
  // them), so they are only counted; the deleted ones below the end of the
  // file are kept, those beyond the new numrec dropped once it is known.
  uint64_t active_ = 0;
  std::vector<uint64_t> deleted_;
};

// Mends the header image of the open data file `dataNo` (opened
// exclusively) and rewrites the links of its deleted slots when the chain
// is chained anew; the header reaches the file when it is written (at the
// latest at close). Warnings read "FILE: numrec A corrected to B (...)".
// false with the reason when a slot cannot be read or written.
bool mendDataHeader(int dataNo, std::vector<std::string>* warnings, std::string* why);

}  // namespace isam
}  // namespace tvn

#endif  // TVN_ISAM_DATA_MEND_H_

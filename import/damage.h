// Damage of the database met by an import: which engine errors say that a
// file set's files are damaged, and the one message that says so.
//
// A short data file, a node that cannot be read or breaks the node format,
// a damaged header, a file marked damaged or an add whose undo failed are
// damage: every later
// attempt on that file set fails the same way, and only `tvntool verify`
// (which names the file) and `tvntool rebuild` (which makes its index anew
// from the data file) mend it. A lock held by another program, a full disk
// or a taken number are not damage.

#ifndef TVN_IMPORT_DAMAGE_H_
#define TVN_IMPORT_DAMAGE_H_

#include <string>

#include "isam/isam.h"

namespace tvn {
namespace import {

bool meansDamage(isam::ErrorNumber error);

// "The TALVORN database is damaged: the <SET> files (<SET>.dat, <SET>.idx).
// Run "tvntool verify" on the data folder and "tvntool rebuild" for that
// file set before the next import."
std::string damagedDatabaseMessage(const std::string& fileSet);

}  // namespace import
}  // namespace tvn

#endif  // TVN_IMPORT_DAMAGE_H_

// Which target the last completed run of a source wrote. The "/etc/" marker
// of a source is the start of its last completed run, onto whatever target;
// the stamps that run left on the source vouch only for that target. So the
// completion records, beside the marker, the target it wrote, tied to that
// run by the marker's completion line, and an incremental update takes the
// marker as its reference only onto that target. Onto any other, or when
// the record cannot tell, the update asks and copies every entry.
//
// The record is written before the marker moves into "/etc/": a tool that
// stops between the two leaves a record of a run whose marker never
// arrived, which matches no marker and so vouches for nothing.
//
// A target holds what the last run that wrote it left there, of whichever
// source. So before a run writes a target, the records of the other sources
// that name it are written over (before an erase, the source's own too):
// they keep their marker's line, but name no target any more, and their
// next update asks.
//
// A marker with a completion line is one this build wrote, which always
// leaves its record: without one (removed, or the system folder put back
// from an older copy) it vouches for nothing. Only an empty marker is an
// earlier build's, which recorded no target.
#pragma once

#include <string>

namespace clonerun {

// What tells the volume listed under that name (see the platform's volume
// identity); empty when there is none or it cannot be told.
std::string TargetIdentity(const std::string &volumeName);

// A system file as the tool finds it.
struct FileRead {
  enum State { Missing, Unreadable, Read } state = Missing;
  std::string text;
};
FileRead ReadSystemFile(const std::string &path);

// The record's text: the marker's whole text and the target's identity.
std::string TargetRecordText(const std::string &markerText, const std::string &target);

// Whether the marker may be the reference of an update onto the target, and
// why, in a line for the debug log.
struct Verdict {
  bool trusted = false;
  std::string why;
};
Verdict Judge(const FileRead &marker, const FileRead &record, const std::string &target);
// The same for the source's marker and record in the system folder.
Verdict MarkerVouchesFor(const std::string &sourceName, const std::string &target);

// Writes the record of a completed run of the source (through sudo, beside
// its place and then moved there); false when it could not be written.
bool WriteTargetRecord(const std::string &sourceName, const std::string &markerText, const std::string &target);

// A run of the source is about to write the target (its identity; empty
// when it cannot be told, and then every record may name it): the records
// of the other sources that name it stop vouching for it, and when the run
// starts by erasing the target, the source's own as well. A record that
// cannot be read is removed. What could not be done is named, a line each,
// in `failures`; false then, and the run must not write the target.
bool WithdrawClaimsOn(const std::string &target, const std::string &sourceName, bool erasing,
                      std::string *failures);

}  // namespace clonerun

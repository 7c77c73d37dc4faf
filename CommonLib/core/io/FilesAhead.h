#pragma once
// Output files made ahead: a read-ahead worker writes an item's whole file without a name, and
// the writer only names it, in the queue's order. They hold disk space before their turn, so
// on a nearly full disk they could make an earlier item fail that a run without workers writes.
// The rule that keeps the failing item the same for any number of workers: when the disk
// refuses a write for want of room (ENOSPC, EDQUOT), every file kept ahead is dropped (closed:
// made without a name, its space goes with it), none is made for the rest of the run, and the
// writer writes the item again itself.
#include <cstddef>

namespace CorvaneMIMEEngineCommon {
namespace FilesAhead {

// A place for one more file ahead: fewer than `most` are made or kept, and none was refused.
// Given back by Release, or by Take/Drop once the file is kept.
bool Reserve(int most);
void Release();
// Keeps a whole file made ahead, its descriptor at `*fd` (the owner's, which reads it only
// through Take from now on). False when files ahead were stopped meanwhile: nothing is kept,
// the caller closes it and releases its place.
bool Keep(int* fd);
// The kept file's descriptor for the owner (its place given back); -1 when it was dropped.
int Take(int* fd);
// The disk has no room: closes every file kept ahead, once those being written are given up,
// and makes none until the next run's Resume; the number dropped (those given up included).
size_t DropAll();
// No file is made ahead (the disk refused one); set by DropAll, or by a worker whose write was
// refused (Stop).
bool Stopped();
void Stop();
// A run begins: files may be made ahead again.
void Resume();

// A refusal for want of room, the ones that dropping files ahead can mend.
bool IsOutOfRoom(int error);
// The one answer for every write of a run the disk refused with `error` (an item's file, a
// folder, the log): true when it was for want of room and files kept ahead were dropped, so
// the write is made once more, as a run without workers would have had that room.
bool RoomRefused(int error);

}  // namespace FilesAhead
}  // namespace CorvaneMIMEEngineCommon

#pragma once
// The window's one way to run code on the main thread later, from any thread: a queued call
// on Qt's event loop, which keeps the order of posting and drops a call whose receiver is gone.
// (The engine's own posts go through its main queue, which that loop drains too.)
#include <QMetaObject>

#include <utility>

namespace cvapp {

// Runs `f(receiver)` on the receiver's thread, the main thread for every widget, on a later
// turn of its event loop; nothing runs when the receiver is destroyed before.
template <class Receiver, class F>
void PostToMainThread(Receiver* receiver, F f) {
  QMetaObject::invokeMethod(
      receiver, [receiver, f = std::move(f)]() mutable { f(receiver); }, Qt::QueuedConnection);
}

}  // namespace cvapp

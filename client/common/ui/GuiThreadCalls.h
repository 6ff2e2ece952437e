#pragma once
// Calls handed from any thread to the GUI thread (the application object's), run there in the
// order they were posted. Worker threads (folder scans, openers waited for) give their answers
// back this way.
//
// The calls wait in a queue of our own under a std::mutex; Qt is only asked to run the queue, by
// name, with nothing of ours inside its event. Qt hands its queued events over under its own
// locks, which ThreadSanitizer cannot see (Qt is not built with it), so a call placed inside
// such an event would be reported as written by the worker and read by the GUI thread unordered.
// For the same reason the queue is taken on the GUI thread and handed to the worker with it.
#include <functional>

namespace velko::ui {

class CGuiThreadQueue;

// The GUI thread's queue, made at the first call: take it on the GUI thread, before starting the
// worker that posts to it. Null when there is no application object.
CGuiThreadQueue* GuiThreadQueue();

// Runs call on the GUI thread once its event loop comes round; dropped without a queue.
void PostToGuiThread(CGuiThreadQueue* queue, std::function<void()> call);

}  // namespace velko::ui

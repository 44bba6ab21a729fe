#pragma once
// How the program ends once its window is gone, also in the middle of a run.

namespace qev {

class TkBridge;
class VideoEncoderApp;

// Saves the queue, stops the run, releases a worker waiting on the window,
// gives back the sleep inhibitor, kills a running ffmpeg, removes its
// unfinished output, and ends the process with status 0 without waiting for
// the worker.
[[noreturn]] void end_program(VideoEncoderApp& app, TkBridge& root);

}  // namespace qev

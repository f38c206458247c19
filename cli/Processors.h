// How many threads the terminal tool's reading commands spread their work
// over (NoteSnapshot::forEachBatch).
#pragma once

// The processors this process may run on: its affinity, which taskset or a
// container's CPU limit narrows, rather than every processor the machine
// has. At least 1.
unsigned usableProcessors();

// How long a test waits for something that must come. The wait ends as
// soon as the thing comes, so it costs nothing to be generous: a loaded
// machine, or a build under the sanitizers, may take many times as long
// as a quiet one, and a test that fails there finds no fault.
//
// A wait that checks that something does NOT happen is another matter:
// it must be long enough to catch what it looks for on a quiet machine,
// and a slow machine can only make it pass, never fail.
#pragma once

namespace TestSupport {

constexpr int kPatientWaitMs = 60000;

} // namespace TestSupport

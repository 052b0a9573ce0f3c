#pragma once
// The online model classes OnlineParams and OnlineModel (registered through
// classes.hpp); the test hooks below force an internal failure, hold
// updates at their commit and report the cache's memory.

#include "py/ref.hpp"

namespace tarnvelde::py {

// _test_fail_next_online_update(): the next update's job fails internally
// while it holds the state mutex, poisoning the object.
PyObject* test_fail_next_online_update(PyObject*, PyObject*);
// _test_hold_online_commits(hold): while true, every update's commit waits at
// its start; _test_online_commit_held() tells whether one waits there now.
PyObject* test_hold_online_commits(PyObject*, PyObject* arg);
PyObject* test_online_commit_held(PyObject*, PyObject*);
// _test_online_cache_memory(online): the bytes the approximate mode's cache
// holds, by component ({"histograms", "gradients", "slots", "node_sums"}),
// or None in the exact mode.
PyObject* test_online_cache_memory(PyObject*, PyObject* arg);

}  // namespace tarnvelde::py

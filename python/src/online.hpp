#pragma once
// The online model classes OnlineParams and OnlineModel (registered through
// classes.hpp); the test hooks below force an internal failure and hold
// updates at their commit.

#include "py/ref.hpp"

namespace tarnvelde::py {

// _test_fail_next_online_update(): the next update's job fails internally
// while it holds the state mutex, poisoning the object.
PyObject* test_fail_next_online_update(PyObject*, PyObject*);
// _test_hold_online_commits(hold): while true, every update's commit waits at
// its start; _test_online_commit_held() tells whether one waits there now.
PyObject* test_hold_online_commits(PyObject*, PyObject* arg);
PyObject* test_online_commit_held(PyObject*, PyObject*);

}  // namespace tarnvelde::py

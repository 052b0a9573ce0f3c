#pragma once
// The online model classes OnlineParams and OnlineModel (registered through
// classes.hpp); the test hook below forces an internal failure.

#include "py/ref.hpp"

namespace tarnvelde::py {

// _test_fail_next_online_update(): the next update's job fails internally
// while it holds the state mutex, poisoning the object.
PyObject* test_fail_next_online_update(PyObject*, PyObject*);

}  // namespace tarnvelde::py

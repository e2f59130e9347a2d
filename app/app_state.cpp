#include "app/app_state.h"

// The braces make the fields' starting values data of the program, set before
// it starts, rather than code run at its start.
ProgramState AppState{};

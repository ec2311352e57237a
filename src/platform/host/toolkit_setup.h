#pragma once

namespace installer::host {

// Settles what the GUI toolkit reads from the process environment when it opens the
// display. Call before the toolkit initialises.
void PrepareToolkit();

}  // namespace installer::host

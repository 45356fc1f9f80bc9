// How the window meets the desktop: its fonts and the screen's DPI. Called
// before the application object exists, by the program and by the tests that
// measure the window as users see it.
#ifndef DESKTOP_H
#define DESKTOP_H

// The form is laid out in fixed pixels for 96 DPI: Qt scales the whole window
// (geometry and fonts alike) by the screen's DPI, keeping fractional factors
// such as 1.04 (100 DPI) and 1.25 (120 DPI) instead of rounding them to 1 or 2.
void setUpDesktop();

#endif // DESKTOP_H

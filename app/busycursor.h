// The busy cursor over the window while a slot blocks on the device (the
// window cannot repaint or react then); restored however the slot returns.
#ifndef BUSYCURSOR_H
#define BUSYCURSOR_H

#include <QApplication>

class BusyCursor
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

#endif // BUSYCURSOR_H

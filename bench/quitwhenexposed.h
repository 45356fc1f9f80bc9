// Ends the event loop the moment a window is first exposed, so start-up is
// timed to the frame the user would see, not to a polling interval.
#ifndef QUITWHENEXPOSED_H
#define QUITWHENEXPOSED_H

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

class QuitWhenExposed : public QObject
{
public:
    explicit QuitWhenExposed(QWidget *widget)
        : QObject(widget)
    {
        widget->winId(); // creates the native window to watch
        widget->windowHandle()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed())
            QCoreApplication::quit();
        return false;
    }
};

#endif

// The texts a widget draws when it paints itself, as its painter hands them to
// the paint engine: what a user sees in it, after any eliding by its style.
#ifndef TEST_DRAWNTEXT_H
#define TEST_DRAWNTEXT_H

#include <QPaintDevice>
#include <QPaintEngine>
#include <QStringList>
#include <QWidget>

#include <climits>

class TextRecorder : public QPaintDevice
{
public:
    explicit TextRecorder(const QWidget *w)
        : widget(w)
    {}

    // Every text run, in the order drawn.
    QStringList texts() const { return engine.texts; }

    QPaintEngine *paintEngine() const override { return &engine; }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return widget->width();
        case PdmHeight: return widget->height();
        case PdmWidthMM: return widget->widthMM();
        case PdmHeightMM: return widget->heightMM();
        case PdmDpiX:
        case PdmPhysicalDpiX: return widget->logicalDpiX();
        case PdmDpiY:
        case PdmPhysicalDpiY: return widget->logicalDpiY();
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    class Engine : public QPaintEngine
    {
    public:
        Engine()
            : QPaintEngine(QPaintEngine::AllFeatures)
        {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override { texts << item.text(); }
        Type type() const override { return QPaintEngine::User; }
        QStringList texts;
    };

    const QWidget *widget;
    mutable Engine engine;
};

// What the widget shows as text when painted now, its runs joined.
inline QString drawnText(QWidget *w)
{
    TextRecorder recorder(w);
    w->render(&recorder);
    return recorder.texts().join(QString());
}

#endif // TEST_DRAWNTEXT_H

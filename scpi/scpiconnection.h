// One client of the SCPI instrument: its own input, its own order of
// commands and its own replies. Messages are carried out in the order they
// came, each command in its turn: a setting changes the instrument's state
// (and may queue device work), a query is answered from the state as it is
// then, and *WAI, *OPC? and *TST? hold the commands after them until this
// connection's device work before them is done. Errors go to the
// instrument's one error queue, in the same order.
//
// Bounded: a message's worth of input waiting, a reply backlog of
// replyBacklogLimit bytes, or too many device jobs waiting make wantsInput()
// false; the transport then stops reading its client until readyForInput().
#ifndef DDSCTL_SCPICONNECTION_H
#define DDSCTL_SCPICONNECTION_H

#include "scpiinstrument.h"
#include "scpiparser.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <deque>

namespace ddsctl {

// Replies made but not yet taken by the client, beyond which the
// connection's later messages wait.
constexpr qint64 replyBacklogLimit = 1024 * 1024;

class ScpiConnection : public QObject
{
    Q_OBJECT

public:
    // Made by ScpiInstrument::openConnection().
    ScpiConnection(ScpiInstrument *instrument, quint64 id, QObject *parent, ScpiInstrument::Key);
    ~ScpiConnection() override;

    quint64 id() const { return id_; }

    // Bytes as they arrive; messages end with LF (CR LF too); a partial one
    // is kept until its end comes.
    void receive(const QByteArray &bytes);
    // For transports whose messages end with a flag (VXI-11's END, the end of
    // a raw socket's input): ends the message in progress, even inside a block.
    void endOfMessage();
    // Every message of this transport ends with that flag (VXI-11): an
    // indefinite block (#0) runs to it, across the LFs in its data.
    void setMessagesFlagged(bool flagged) { framer_.setEndFlagged(flagged); }
    // An in-process client's whole message, with or without its LF. With a
    // tag, answered(tag, reply) tells when it has been carried out, with
    // its reply (empty when it gave none).
    void submit(const QByteArray &message, quint64 tag = 0);
    // Device clear: the input, the commands not yet carried out and the
    // replies not yet taken are dropped. The error queue is the instrument's
    // and stays (*CLS empties it).
    void clear();

    // False while this connection's input should wait (backpressure).
    bool wantsInput() const;
    // A message with a query is still to be answered.
    bool owesReply() const { return owedReplies_ > 0; }
    // Nothing waiting, owed, unread or under way: how long since the client
    // last sent or took something, in ms; -1 while not idle.
    qint64 idleMs() const;

    // Transports whose client takes replies later (a socket's unsent bytes,
    // VXI-11's unread replies) say so here, and tell with repliesTaken() the
    // bytes that left or were dropped; until then they count against the
    // reply backlog and as a message available (*STB? bit 4). Off by
    // default: a reply counts as taken once replied() is emitted.
    void setRepliesTakenLater(bool later) { takenLater_ = later; }
    void repliesTaken(qint64 bytes);
    qint64 unreadReplyBytes() const { return unread_; }
    // The message being carried out has answered a query already: that
    // answer waits in the output queue for the rest (*IDN?;*STB?).
    bool replyUnderway() const { return !parts_.isEmpty(); }

    // For transports with explicit reads (VXI-11): a new message came while a
    // reply was still unread (-410), or a read came with no query (-420).
    void queryInterrupted();
    void queryUnterminated();

    // VXI-11's device_trigger: *TRG in this connection's order, after the
    // messages before it (a partial one in the input stays partial).
    void trigger();

    // The instrument gives this slot to a newcomer: no more commands are
    // taken, and the transport is asked to close (closeRequested()).
    void evict();

signals:
    void replied(const QByteArray &reply); // one whole reply, ending with LF
    void answered(quint64 tag, const QByteArray &reply);
    void readyForInput();  // wantsInput() is true again
    void closeRequested(); // the transport closes and deletes this

private:
    struct Message {
        QByteArray text;
        bool queries = false;
        int error = 0;   // an input overrun in the stream's order (-363)
        quint64 tag = 0; // submit()'s
    };
    void queue(const QByteArray &text);
    void advance();
    bool takeTurn(const ScpiCommand &command);
    void finishMessage();
    void jobFinished(quint64 job, bool identified);
    void touch();

    QPointer<ScpiInstrument> instrument_;
    quint64 id_;
    ScpiFramer framer_;
    std::deque<Message> messages_;
    qint64 messageBytes_ = 0;
    int owedReplies_ = 0; // messages with queries, the current one too
    // The message being carried out.
    bool inMessage_ = false;
    bool currentQueries_ = false;
    quint64 currentTag_ = 0;
    QVector<ScpiCommand> commands_;
    int next_ = 0;
    QByteArrayList parts_; // the reply, joined by ';'
    quint64 testJob_ = 0;  // *TST?: its job, while it runs
    bool testDone_ = false;
    bool testIdentified_ = false;
    bool advancing_ = false;
    bool evicted_ = false;
    bool takenLater_ = false;
    qint64 unread_ = 0;
    mutable bool refused_ = false; // wantsInput() said no: readyForInput() is owed
    QElapsedTimer lastActivity_;
};

} // namespace ddsctl

#endif

/*
 * Turns one client's bytes into commands and replies. The framer cuts the input into messages,
 * queue() lines them up, and advance() parses the front one and passes its commands to takeTurn()
 * until one must wait; finishMessage() then joins the answers into a single reply. Nothing blocks:
 * a command that must wait stays in place, and new input, a finished device job or replies taken
 * call advance() again to retry it. Signals emitted on the way may call back into this object, so
 * state is brought up to date before each of them.
 */
#include "scpiconnection.h"

#include <utility>

namespace ddsctl {

namespace {

// What another client's lock refuses: every setting but the connection's
// own synchronisation, and the self-test (it breaks the output).
bool changesInstrument(const ScpiCommand &command)
{
    if (command.query)
        return command.header == ScpiHeader::Tst;
    // Status settings count as well: *CLS and *ESE are refused under another client's lock.
    return command.header != ScpiHeader::Opc && command.header != ScpiHeader::Wai;
}

} // namespace

ScpiConnection::ScpiConnection(ScpiInstrument *instrument, quint64 id, QObject *parent, ScpiInstrument::Key)
    : QObject(parent)
    , instrument_(instrument)
    , id_(id)
{
    lastActivity_.start();
    connect(instrument, &ScpiInstrument::jobFinished, this, &ScpiConnection::jobFinished);
}

ScpiConnection::~ScpiConnection()
{
    // Null once the instrument is gone, which a connection may outlive. After an eviction the slot
    // is already released, and this call finds nothing to do.
    if (instrument_)
        instrument_->releaseConnection(this);
}

void ScpiConnection::touch()
{
    lastActivity_.restart();
}

void ScpiConnection::receive(const QByteArray &bytes)
{
    if (evicted_)
        return;
    touch();
    int overruns = 0;
    QVector<int> overrunAt;
    const QVector<QByteArray> messages = framer_.feed(bytes, &overruns, &overrunAt);
    int k = 0;
    // An overrun goes in ahead of the message whose index it carries, so its error is reported in
    // stream order. With two messages and overruns at 1 and 2, the queue gets message 0, -363,
    // message 1, -363; the extra round at messages.size() is for that last one.
    for (int m = 0; m <= messages.size(); ++m) {
        for (; k < overrunAt.size() && overrunAt.at(k) == m; ++k) {
            Message overrun;
            overrun.error = -363;
            messages_.push_back(overrun);
        }
        if (m < messages.size())
            queue(messages.at(m));
    }
    advance();
}

void ScpiConnection::endOfMessage()
{
    if (evicted_)
        return;
    const QByteArray message = framer_.endMessage();
    if (!message.isEmpty())
        queue(message);
    advance();
}

void ScpiConnection::submit(const QByteArray &message, quint64 tag)
{
    const size_t before = messages_.size();
    // Framed and queued, not yet carried out: advance() runs once it is tagged.
    const bool advancing = advancing_;
    // The previous value is put back, not false: a slot may submit from inside advance(), whose
    // loop then picks the message up itself.
    advancing_ = true;
    receive(message);
    endOfMessage();
    advancing_ = advancing;
    if (tag) {
        // The message's last part carries the tag: answered once all of it is done.
        if (messages_.size() > before)
            messages_.back().tag = tag;
        else
            emit answered(tag, QByteArray());
    }
    advance();
}

void ScpiConnection::queue(const QByteArray &text)
{
    Message message;
    message.text = text;
    message.queries = scpiMessageQueries(text);
    messageBytes_ += text.size();
    if (message.queries)
        ++owedReplies_;
    messages_.push_back(message);
}

void ScpiConnection::clear()
{
    framer_.reset();
    messages_.clear();
    messageBytes_ = 0;
    owedReplies_ = 0;
    inMessage_ = false;
    commands_.clear();
    parts_.clear();
    // A self-test already queued still runs; with its number forgotten, its end no longer answers
    // anything here.
    testJob_ = 0;
    testDone_ = false;
    unread_ = 0;
    if (instrument_)
        instrument_->forgetCompletion(this);
    touch();
    advance();
}

bool ScpiConnection::wantsInput() const
{
    const bool wants = !evicted_ && messageBytes_ < scpiMaxMessage && unread_ < replyBacklogLimit;
    // Remembered even in this const query, so that advance() emits readyForInput() only to a
    // transport that was turned away.
    if (!wants)
        refused_ = true;
    return wants;
}

qint64 ScpiConnection::idleMs() const
{
    if (inMessage_ || !messages_.empty() || unread_ > 0 || (instrument_ && instrument_->busy(this)))
        return -1;
    return lastActivity_.elapsed();
}

void ScpiConnection::repliesTaken(qint64 bytes)
{
    // clear() may have zeroed the count before the transport reports the same bytes, hence the
    // floor at 0.
    unread_ = qMax<qint64>(0, unread_ - bytes);
    touch();
    advance();
}

void ScpiConnection::queryInterrupted()
{
    if (instrument_)
        instrument_->pushError(-410);
}

void ScpiConnection::queryUnterminated()
{
    if (instrument_)
        instrument_->pushError(-420);
}

void ScpiConnection::trigger()
{
    if (evicted_)
        return;
    touch();
    queue(QByteArrayLiteral("*TRG"));
    advance();
}

void ScpiConnection::evict()
{
    // Set before clear(), whose advance() would otherwise announce readyForInput() on a connection
    // about to close.
    evicted_ = true;
    clear();
    emit closeRequested();
}

void ScpiConnection::jobFinished(quint64 job, bool identified)
{
    // Every connection hears of every job, so the number decides whether this was its own
    // self-test.
    if (testJob_ && job == testJob_) {
        testDone_ = true;
        testIdentified_ = identified;
    }
    advance();
}

// Carries out commands until one must wait (for device work, for the
// client to take its replies) or none is left.
void ScpiConnection::advance()
{
    if (advancing_ || !instrument_)
        return;
    advancing_ = true;
    for (;;) {
        if (!inMessage_) {
            // The backlog is checked between messages only: one already begun runs to its end,
            // even if its reply passes the limit.
            if (messages_.empty() || unread_ >= replyBacklogLimit)
                break;
            Message message = std::move(messages_.front());
            messages_.pop_front();
            messageBytes_ -= message.text.size();
            if (message.error) {
                instrument_->pushError(message.error);
                if (message.tag)
                    emit answered(message.tag, QByteArray());
                continue;
            }
            commands_ = parseScpiMessage(message.text);
            currentQueries_ = message.queries;
            currentTag_ = message.tag;
            next_ = 0;
            parts_.clear();
            inMessage_ = true;
        }
        if (next_ == commands_.size()) {
            finishMessage();
            continue;
        }
        // next_ stays put, so the same command is tried again on the next call.
        if (!takeTurn(commands_.at(next_)))
            break;
        ++next_;
    }
    advancing_ = false;
    if (refused_ && wantsInput()) {
        // Cleared before the signal, as its receiver may be refused again at once.
        refused_ = false;
        emit readyForInput();
    }
}

// One command in its turn; false when it must wait and be tried again.
bool ScpiConnection::takeTurn(const ScpiCommand &command)
{
    if (command.error) {
        instrument_->pushError(command.error);
        return true;
    }
    if (changesInstrument(command) && instrument_->lockedAgainst(this)) {
        instrument_->pushError(-200, QByteArrayLiteral("locked by another client"));
        return true;
    }
    switch (command.header) {
    case ScpiHeader::Wai: return !instrument_->busy(this);
    case ScpiHeader::Opc:
        if (!command.query) {
            instrument_->completeWhenDone(this);
            return true;
        }
        if (instrument_->busy(this))
            return false;
        parts_ << QByteArrayLiteral("1");
        return true;
    case ScpiHeader::Tst:
        // The first try queues the test and later ones wait for its end. jobFinished() arrives
        // through the event loop, so testJob_ is set by then.
        if (!testJob_) {
            testDone_ = false;
            testJob_ = instrument_->selfTest(this);
            return false;
        }
        if (!testDone_)
            return false;
        testJob_ = 0;
        parts_ << (testIdentified_ ? QByteArrayLiteral("0") : QByteArrayLiteral("1"));
        return true;
    default: break;
    }
    // Queries wait here too, or they would overtake the settings before them.
    if (instrument_->waitingJobs(this) >= jobsPerConnection)
        return false;
    const QByteArray text = instrument_->perform(this, command);
    if (command.query)
        parts_ << text;
    return true;
}

void ScpiConnection::finishMessage()
{
    inMessage_ = false;
    commands_.clear();
    // Counted down even when the query was refused and gave no answer, so that owesReply() does
    // not stay true.
    if (currentQueries_)
        --owedReplies_;
    const quint64 tag = std::exchange(currentTag_, 0);
    if (parts_.isEmpty()) {
        if (tag)
            emit answered(tag, QByteArray());
        return;
    }
    // OUTP?;*OPC? with the output off gives "0;1" and LF.
    const QByteArray reply = parts_.join(';') + '\n';
    parts_.clear();
    // Added before replied(): a slot that calls repliesTaken() at once must find these bytes
    // counted, or they would stay unread for good.
    if (takenLater_)
        unread_ += reply.size();
    emit replied(reply);
    if (tag)
        emit answered(tag, reply);
}

} // namespace ddsctl

// The page's side of the command bridge, used from WebDriver scripts: calls through the
// "veydra" message handler and a recorder of the events the page receives.

// Calls a command or facility operation as the page does. Resolves with
// {ok: true, value, text} or {ok: false, error, text}, where `text` is the JSON text that
// crossed the bridge (the reply, or the rejecting Error's message) and `value` / `error` what
// it stands for.
export function invoke(session, command, args = {}) {
    return session.executeAsync(
        `const [command, args, done] = arguments;
         const parse = (text) => { try { return JSON.parse(text); } catch { return undefined; } };
         window.webkit.messageHandlers.veydra
             .postMessage(JSON.stringify({ command, args }))
             .then((text) => done({ ok: true, text, value: parse(text) }),
                   (error) => done({ ok: false, text: error.message, error: parse(error.message) }));`,
        command, args);
}

// Subscribes the recorder to `events` ("events.listen", as the page's own bridge does) and
// starts recording what reaches the page's dispatcher for those subscriptions. Each record
// holds the event's name, its payload and the payload's JSON text as the page sees it
// ("undefined" when there was none); the text keeps the order of an object's members, which
// WebDriver's copy of the payload does not.
export function recordEvents(session, events) {
    return session.executeAsync(
        `const [events, done] = arguments;
         if (!window.__e2eEvents) {
             const log = [];
             const ids = new Set();
             const dispatcher = window.__veydraEvents;
             const dispatch = dispatcher.dispatch;
             dispatcher.dispatch = function (event, id, payload) {
                 if (ids.has(id)) {
                     log.push({ event, payload,
                                payloadJson: payload === undefined ? "undefined"
                                                                   : JSON.stringify(payload) });
                 }
                 return dispatch.call(this, event, id, payload);
             };
             window.__e2eEvents = { log, ids };
         }
         const listen = (event) => window.webkit.messageHandlers.veydra
             .postMessage(JSON.stringify({ command: "events.listen", args: { event } }))
             .then((text) => window.__e2eEvents.ids.add(JSON.parse(text)));
         Promise.all(events.map(listen)).then(() => done(true), (error) => done(error.message));`,
        events).then((result) => {
        if (result !== true) throw new Error(`events.listen failed: ${result}`);
    });
}

// The events recorded so far, from position `from` on.
export function recordedEvents(session, from = 0) {
    return session.execute("return window.__e2eEvents.log.slice(arguments[0]);", from);
}

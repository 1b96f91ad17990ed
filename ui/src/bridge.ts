// The page's transport to the back end, and the only module that touches `window.webkit`.
// Commands go through the "veydra" script-message handler, whose postMessage answers with a
// Promise of the reply as JSON text, or rejects with an Error whose message is the error
// value as JSON text. Events come back as calls to `window.__veydraEvents.dispatch`. Names
// and command arguments are those of the contract (contract.ts): any other fails to compile.
import type {
    ArgType,
    commands,
    CommandName,
    EventName,
    OperationName,
    ProgressChannel,
} from "./contract";

interface MessageHandler {
    postMessage(message: string): Promise<string>;
}

interface EventDispatcher {
    dispatch(event: string, id: number, payload: unknown): void;
}

declare global {
    interface Window {
        webkit?: { messageHandlers: { veydra?: MessageHandler } };
        __veydraEvents?: EventDispatcher;
    }
}

interface ArgValues {
    text: string;
    flag: boolean;
    byte: number;
    optional_text: string | null;
}

type Schema<C extends CommandName> = (typeof commands)[C];
// A command's arguments: each key of its schema, of its type; an optional text may be left out.
type CommandArgs<S> = {
    [K in keyof S as S[K] extends "optional_text" ? never : K]: ArgValues[S[K] & ArgType];
} & { [K in keyof S as S[K] extends "optional_text" ? K : never]?: string | null };

// A call's name and arguments: a command's as its schema says, left out when it has none; a
// facility operation's as the operation reads them.
type Call =
    | {
          [C in CommandName]: keyof Schema<C> extends never
              ? [command: C]
              : [command: C, args: CommandArgs<Schema<C>>];
      }[CommandName]
    | [operation: OperationName, args?: Record<string, unknown>];

export type Channel = EventName | ProgressChannel;

export interface BackendEvent<T> {
    event: string;
    id: number;
    payload: T;
}

export type EventHandler<T> = (event: BackendEvent<T>) => void;
export type Unlisten = () => Promise<void>;

// The value a JSON text stands for, or the text itself when it is not JSON.
function parseLenient(text: string): unknown {
    try {
        return JSON.parse(text) as unknown;
    } catch {
        return text;
    }
}

// Calls a back-end command or facility operation ("facility.operation"). Resolves with the
// parsed reply; rejects with the parsed error value itself (for this back end a string).
export async function invoke<T>(...[command, args = {}]: Call): Promise<T> {
    const handler = window.webkit?.messageHandlers.veydra;
    if (!handler) throw "Back end unavailable";
    let reply: string;
    try {
        reply = await handler.postMessage(JSON.stringify({ command, args }));
    } catch (error) {
        throw parseLenient(error instanceof Error ? error.message : String(error));
    }
    try {
        return JSON.parse(reply) as T;
    } catch {
        throw `Unreadable reply to ${command}`;
    }
}

const handlers = new Map<number, EventHandler<unknown>>();

window.__veydraEvents = {
    dispatch(event, id, payload) {
        handlers.get(id)?.({ event, id, payload });
    },
};

// Subscribes to a back-end event. The handler is kept from the moment the subscription id is
// known, in the same task as the reply, so an event sent right after the reply is not missed.
export async function listen<T>(event: Channel, handler: EventHandler<T>): Promise<Unlisten> {
    const id = await invoke<number>("events.listen", { event });
    handlers.set(id, handler as EventHandler<unknown>);
    return async () => {
        handlers.delete(id);
        await invoke<null>("events.unlisten", { id });
    };
}

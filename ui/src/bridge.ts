// The page's transport to the back end, and the only module that touches `window.webkit`.
// Commands go through the "veydra" script-message handler, whose postMessage answers with a
// Promise of the reply as JSON text, or rejects with an Error whose message is a `Rejection`
// as JSON text. Whatever fails, a call rejects with a `Rejection`: the page words a failure by
// its code alone (errors.ts). Events come back as calls to `window.__veydraEvents.dispatch`.
// Names and command arguments are those of the contract (contract.ts): any other fails to
// compile.
import {
    errors,
    type ArgType,
    type commands,
    type CommandName,
    type ErrorCode,
    type EventName,
    type OperationName,
    type ProgressChannel,
    type Rejection,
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

const codes: ReadonlySet<string> = new Set(errors);

// A failure of the page's own transport, or one the back end did not say in the contract's
// words: a fault of the program either way, its account kept for the console.
const internal = (text: string): Rejection => ({ code: "internal", text });

// The refusal a back end's error text holds. Members of another type than the contract's are
// left out, so that the page never words a failure from a value it cannot read.
function readRejection(message: string): Rejection {
    let value: unknown;
    try {
        value = JSON.parse(message);
    } catch {
        return internal(message);
    }
    if (typeof value !== "object" || value === null) return internal(message);
    const { code, text, status, box_error, box_message } = value as Partial<Record<keyof Rejection, unknown>>;
    if (typeof code !== "string" || !codes.has(code)) return internal(message);
    return {
        code: code as ErrorCode,
        text: typeof text === "string" ? text : message,
        ...(typeof status === "number" ? { status } : {}),
        ...(typeof box_error === "string" ? { box_error } : {}),
        ...(typeof box_message === "string" ? { box_message } : {}),
    };
}

// Calls a back-end command or facility operation ("facility.operation"). Resolves with the
// parsed reply; rejects with a `Rejection`, "internal" when there is no back end or its
// answer cannot be read.
export async function invoke<T>(...[command, args = {}]: Call): Promise<T> {
    const handler = window.webkit?.messageHandlers.veydra;
    if (!handler) throw internal("Back end unavailable");
    let reply: string;
    try {
        reply = await handler.postMessage(JSON.stringify({ command, args }));
    } catch (error) {
        throw readRejection(error instanceof Error ? error.message : String(error));
    }
    try {
        return JSON.parse(reply) as T;
    } catch {
        throw internal(`Unreadable reply to ${command}`);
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

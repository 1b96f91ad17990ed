// What the page finds wrong itself, worded as the box's code of the same name: a network the
// box took but did not join in time, bridge lines the wizard refuses before sending them.
export type PageCode = "wifi_connection_failed" | "bridges_invalid";

export interface PageFailure {
    code: PageCode;
    text: string;
}

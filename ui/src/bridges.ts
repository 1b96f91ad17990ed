// The two rules a text of bridge lines is held to before it is sent to the box. Both look at
// each non-blank line, trimmed, and only at how it begins.

// The wizard's rule: obfs4, a dotted IPv4 address with its port, then the start of a key.
const wizardLine = /^obfs4\s+\d{1,3}(\.\d{1,3}){3}:\d+\s+[A-Za-z0-9+/]/;

// The settings' rule, wider: obfs4 or webtunnel, any address (a host name too) with its
// port, then anything.
const settingsLine = /^(obfs4|webtunnel)\s+\S+:\d+\s+\S/;

function everyLineMatches(text: string, rule: RegExp): boolean {
    return text
        .split("\n")
        .map((line) => line.trim())
        .filter((line) => line !== "")
        .every((line) => rule.test(line));
}

export const wizardBridgesValid = (text: string) => everyLineMatches(text, wizardLine);
export const settingsBridgesValid = (text: string) => everyLineMatches(text, settingsLine);

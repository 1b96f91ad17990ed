// The public web sites the page sends the user to, in the user's own browser. Their host names
// are settings of the page, kept here and nowhere else.

// Where obfs4 bridge lines are handed out.
export const bridgeSiteHost = "bridges.torproject.org";
export const obfs4BridgesUrl = `https://${bridgeSiteHost}/bridges/en?transport=obfs4`;

// The page that tells whether the browser's traffic leaves through Tor.
export const connectionCheckHost = "check.torproject.org";
export const connectionCheckUrl = `https://${connectionCheckHost}/`;

// Runs inside a sandboxed (opaque-origin) frame of the test page: tries the
// bridge the way the page does, and tells the parent what it got.
const handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quvela);
const { port1, port2 } = new MessageChannel();
port1.onmessage = ({ data }) => parent.postMessage({ probe: { reply: data, handler } }, "*");
parent.postMessage({ quvelaInvoke: "desktop_config", args: {} }, "*", [port2]);

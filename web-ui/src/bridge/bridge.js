// The page's side of the desktop shell's command bridge. The shell's relay,
// in a script world of its own, listens for {quvelaInvoke, args} posted to
// this window with a message port, hands the command to the native side
// stamped with the sender's origin, and answers over that port with
// {ok: true, value} (value: the reply's JSON text) or {ok: false, error}.
export function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = ({ data }) => {
      port1.close();
      if (data && data.ok) {
        try {
          resolve(typeof data.value === "string" ? JSON.parse(data.value) : data.value);
        } catch (error) {
          reject(error);
        }
      } else {
        reject(new Error(data && typeof data.error === "string" ? data.error : "The desktop bridge did not answer."));
      }
    };
    window.postMessage({ quvelaInvoke: command, args }, "*", [port2]);
  });
}

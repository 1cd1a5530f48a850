export function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = ({ data }) => {
      port1.close();
      if (data && data.ok) resolve(JSON.parse(data.value));
      else reject(new Error(data ? data.error : "The desktop bridge did not answer."));
    };
    window.postMessage({ quvelaInvoke: command, args }, "*", [port2]);
  });
}

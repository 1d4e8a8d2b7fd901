// Standard base64 (with padding) of byte arrays, as the terminal commands and
// events carry their bytes.

// Bytes are turned into a binary string in pieces of 32,768, so a large paste
// never passes more arguments to String.fromCharCode than the engine takes.
const kPieceBytes = 32768;

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let start = 0; start < bytes.length; start += kPieceBytes) {
    binary += String.fromCharCode(...bytes.subarray(start, start + kPieceBytes));
  }
  return btoa(binary);
}

// Invalid input gives no bytes rather than an exception in an event handler.
export function base64ToBytes(data: string): Uint8Array {
  let binary: string;
  try {
    binary = atob(data);
  } catch {
    return new Uint8Array(0);
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

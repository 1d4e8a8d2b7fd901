import { LoaderCircle } from "lucide-react";

// The busy mark that replaces a button's icon; the button keeps its width.
export function Spinner({ size = 16 }: { size?: number }) {
  return <LoaderCircle size={size} className="spin" aria-hidden />;
}

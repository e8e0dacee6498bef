// Geometry of the celebratory effects. The tables are fixed so screens can
// time and place things against them.

export const SPARK_COLORS = ['#e8a13a', '#4FB286', '#7b8fb0', '#e46b6b', '#8b7cf6'] as const;
export const CONFETTI_COLORS = ['#e8a13a', '#4FB286', '#7b8fb0', '#e46b6b'] as const;

export interface Spark {
  angle: number; // degrees
  distance: number; // pixels
  color: string;
  scale: number;
}

export function spark(i: number, n: number): Spark {
  return {
    angle: (360 / Math.max(1, n)) * i + ((53 * i) % 17),
    distance: 90 + ((71 * i) % 90),
    color: SPARK_COLORS[i % SPARK_COLORS.length],
    scale: 0.7 + ((29 * i) % 7) / 10,
  };
}

export function sparks(n: number): Spark[] {
  return n > 0 ? Array.from({ length: n }, (_, i) => spark(i, n)) : [];
}

export interface ConfettiPiece {
  angle: number;
  color: string;
}

export const CONFETTI_PIECES: readonly ConfettiPiece[] = Array.from({ length: 18 }, (_, i) => ({
  angle: i * 20,
  color: CONFETTI_COLORS[i % CONFETTI_COLORS.length],
}));

export interface FlyingPhotoPath {
  delay: number; // seconds
  dx: number; // starting shift, pixels (negative: left)
  angle: number; // starting turn, degrees
}

export function flyingPhoto(i: number): FlyingPhotoPath {
  return { delay: i * 0.28, dx: -(160 + 50 * (i % 3)), angle: ((37 * i) % 40) - 20 };
}

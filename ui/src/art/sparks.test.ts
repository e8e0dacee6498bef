import { describe, expect, it } from 'vitest';
import { CONFETTI_PIECES, flyingPhoto, spark, sparks } from './sparks';

describe('sparks burst', () => {
  // angle = 360/n·i + (53·i mod 17); distance = 90 + (71·i mod 90);
  // colour cycles through five; scale = 0.7 + (29·i mod 7)/10.
  it.each([
    [0, 1, 0, 90, '#e8a13a', 0.7],
    [0, 10, 0, 90, '#e8a13a', 0.7],
    [1, 10, 36 + 2, 161, '#4FB286', 0.7 + 0.1],
    [2, 10, 72 + 4, 142, '#7b8fb0', 0.7 + 0.2],
    [3, 10, 108 + 6, 123, '#e46b6b', 0.7 + 0.3],
    [4, 10, 144 + 8, 104, '#8b7cf6', 0.7 + 0.4],
    [5, 10, 180 + 10, 175, '#e8a13a', 0.7 + 0.5],
    [6, 10, 216 + 12, 156, '#4FB286', 0.7 + 0.6],
    [7, 10, 252 + 14, 137, '#7b8fb0', 0.7],
    [9, 16, 202.5 + 1, 99, '#8b7cf6', 0.7 + 0.2],
  ])('spark %d of %d', (i, n, angle, distance, color, scale) => {
    const s = spark(i, n);
    expect(s.angle).toBeCloseTo(angle, 9);
    expect(s.distance).toBe(distance);
    expect(s.color).toBe(color);
    expect(s.scale).toBeCloseTo(scale, 9);
  });

  it.each([
    [0, 0],
    [-3, 0],
    [10, 10],
    [26, 26],
  ])('a burst of %d draws %d sparks', (n, count) => expect(sparks(n)).toHaveLength(count));
});

describe('confetti', () => {
  it('has 18 pieces 20° apart in four colours', () => {
    expect(CONFETTI_PIECES.map((p) => p.angle)).toEqual(Array.from({ length: 18 }, (_, i) => i * 20));
    expect(CONFETTI_PIECES.slice(0, 5).map((p) => p.color)).toEqual(['#e8a13a', '#4FB286', '#7b8fb0', '#e46b6b', '#e8a13a']);
  });
});

describe('flying photos', () => {
  it.each([
    [0, 0, -160, -20],
    [1, 0.28, -210, 17],
    [2, 0.56, -260, 14],
    [3, 0.84, -160, 11],
  ])('photo %d', (i, delay, dx, angle) => {
    const f = flyingPhoto(i);
    expect(f.delay).toBeCloseTo(delay, 9);
    expect(f.dx).toBe(dx);
    expect(f.angle).toBe(angle);
  });
});

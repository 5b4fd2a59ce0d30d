"""Smallest demo: a few free particles under a constant acceleration."""
import numpy as np

import _weftkit_core as wk

particles = [wk.Particle([float(i), 1.0, 0.0]) for i in range(3)]
particles[0].set_inverse_mass(0.0)  # fixed
dt = 1.0 / 60.0
for frame in range(60):
    for p in particles:
        p.add_force(np.array([0.0, -9.81, 0.0]))
        p.integrate(dt)
for i, p in enumerate(particles):
    print(f"particle {i}: position {p.get_position()}")
